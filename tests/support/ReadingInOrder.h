#pragma once

#include <functional>
#include <vector>

#include "rom/Compression.h"
#include "rom/RomLoader.h"
#include "search/ImageRuns.h"

// The plain reading of an image in file order that the pass over it on several threads must
// give, kept for the tests to hold the pass against.
// Reads the image named by `romInfo` from its file, block by block, converted to big-endian
// order, and visits in file order the plain runs between its compressed blocks and, in each
// block's place, the block's unpacked bytes (whose words take the place of its packed ones).
// `blocks` gets each block as it is found, before its run is visited. One block at a time is held
// unpacked; the image is never wholly in memory.
void ForEachUnpackedWordRun(const tRomInfo& romInfo, std::vector<tBlock>& blocks,
                            const std::function<void(const tWordRun&)>& visit);

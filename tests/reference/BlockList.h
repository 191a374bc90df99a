#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rom/Compression.h"

// Every block at the aligned offsets of the big-endian image, in file order and not overlapping,
// as a reading in file order takes them: each offset tried by unpacking, and after a block the
// looking resumes at the end of its packed bytes rounded up to 4. The slow, plain form that the
// program's pass over a file is held against.
std::vector<tBlock> FindBlocks(std::span<const std::uint8_t> image);

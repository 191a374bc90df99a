#pragma once

#include <cstdint>
#include <vector>

#include "rom/Compression.h"
#include "rom/RomLoader.h"
#include "search/CallSearch.h"

class TWorkers;

// What a search for the symbols' addresses finds: PTR and HILO matches (the symbol of each row at
// the address, in array order) in file order, a block's at the block's offset with their places
// beside them (with unpacking), and for each match the words from its lui to its low instruction
// (0 for a PTR).
struct tReferenceFinds {
    tCallMatches Matches;
    tInnerPlaces Places;
    std::vector<std::uint8_t> HiWords;
    std::vector<tBlock> Blocks;
};

// Reads the words of the image named by `romInfo` (converted to big-endian order; with `unpack`
// the compressed blocks' unpacked words in the place of their packed bytes) on the threads of
// `workers`, and finds every aligned word equal to a symbol's address (PTR) and every lui and
// later addiu or ori that make one (HILO; see FindReferences), across the reads' boundaries as
// within them. A pair does not reach from the plain words into a block or out of one. `known`: the
// image's blocks, when an earlier pass found them (see tPassOptions::Blocks).
tReferenceFinds FindSymbolReferences(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
                                     bool unpack, TWorkers& workers,
                                     const std::vector<tBlock>* known = nullptr);

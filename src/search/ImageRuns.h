#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "rom/Compression.h"
#include "rom/RomLoader.h"

// The whole image in memory in big-endian order, with the compressed blocks found in it: what a
// search that unpacks reads. One block at a time is held unpacked beside it.
struct tUnpackingImage {
    std::vector<std::uint8_t> Bytes;
    std::vector<tBlock> Blocks;
};

// Reads the image named by `romInfo`, converts it to big-endian order and finds its blocks.
tUnpackingImage ReadUnpackingImage(const tRomInfo& romInfo);

// A run of aligned big-endian words the search reads: plain bytes of the file (Block is NoBlock,
// Base the file offset of the first word) or the unpacked bytes of a block (Block its index,
// Base 0: offsets within the unpacked bytes).
struct tWordRun {
    static constexpr std::uint32_t NoBlock = std::numeric_limits<std::uint32_t>::max();
    const std::uint8_t* Words = nullptr;
    std::size_t Count = 0; // words
    std::uint64_t Base = 0;
    std::uint32_t Block = NoBlock;
};

// Visits, in file order, the plain runs between the blocks and, in each block's place, its
// unpacked bytes (whose words take the place of its packed ones). `scratch` holds the unpacked
// block during its visit.
void ForEachWordRun(const tUnpackingImage& image, std::vector<std::uint8_t>& scratch,
                    const std::function<void(const tWordRun&)>& visit);

// The same without unpacking: the image read from its file in blocks, converted to big-endian
// order, every aligned word one plain run after another.
void ForEachStoredWordRun(const tRomInfo& romInfo,
                          const std::function<void(const tWordRun&)>& visit);

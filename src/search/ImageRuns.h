#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "rom/Compression.h"
#include "rom/RomLoader.h"

class TInputFile;

// The size of the block buffer and of each read.
inline constexpr std::size_t ScanBlockSize = 61440;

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

// The block at file offset `offset` of `file` (stored in `format`), if one is there and unpacks:
// its bytes are read into `packed` (converted to big-endian order) and unpacked into `unpacked`.
std::optional<tBlock> ReadBlockAt(TInputFile& file, tFormat format, std::uint64_t offset,
                                  std::vector<std::uint8_t>& packed,
                                  std::vector<std::uint8_t>& unpacked);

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

// A stream of packed bytes read from an image file (stored in `format`) a window at a time, each
// window converted to big-endian order. A block's first read is small, and each further one twice
// the last, up to MaxRead: a header that fails at once costs a few kilobytes, one that reads far
// is read in large reads.
class TFilePackedStream final : public TPackedStream {
public:
    static constexpr std::size_t FirstRead = 4096;
    static constexpr std::size_t MaxRead = std::size_t{256} << 10;

    TFilePackedStream(TInputFile& file, tFormat format, std::uint64_t fileSize)
        : TPackedStream(fileSize), file_(file), format_(format) {}
    void NewBlock() override { next_ = FirstRead; }

private:
    void Load(std::uint64_t at, std::size_t want) override;

    TInputFile& file_;
    tFormat format_;
    std::vector<std::uint8_t> window_;
    std::size_t next_ = FirstRead;
};

// What one thread reads blocks of one file with: a stream for each of a block's three streams,
// together at most 3 x MaxRead bytes, whatever the blocks.
class TBlockReader {
public:
    TBlockReader(TInputFile& file, tFormat format, std::uint64_t fileSize)
        : masks_(file, format, fileSize), links_(file, format, fileSize),
          bytes_(file, format, fileSize) {}
    tPackedStreams Streams() { return {masks_, links_, bytes_}; }

private:
    TFilePackedStream masks_, links_, bytes_;
};

// The block at file offset `offset` of the reader's file, if one is there and unpacks; its
// unpacked bytes are not made (see CheckAt).
std::optional<tBlock> CheckBlockAt(TBlockReader& reader, std::uint64_t offset);

// The block at file offset `offset`, if one is there and unpacks, unpacked into `unpacked`: it is
// checked first, so that only a block that unpacks takes memory for its output.
std::optional<tBlock> ReadBlockAt(TBlockReader& reader, std::uint64_t offset,
                                  std::vector<std::uint8_t>& unpacked);

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The compressed containers that N64 games keep code and data in. Each begins with a 16-byte
// header: four magic bytes, the unpacked size (32-bit big-endian), then eight bytes of its own.
enum class tContainer : std::uint8_t { Yaz0, Yay0, MIO0 };

// "Yaz0", "Yay0" or "MIO0", the block's magic.
std::string_view ContainerName(tContainer format);

inline constexpr std::size_t BlockHeaderSize = 16;
// A larger declared size is not taken as a block: no cartridge holds that much.
inline constexpr std::uint32_t MaxUnpackedSize = 64u << 20;

// A block found in an image.
struct tBlock {
    std::uint64_t Offset = 0; // file offset of the magic, a multiple of 4
    tContainer Format = tContainer::Yaz0;
    // From the block's start to the end of the furthest byte its streams read (for MIO0 and Yay0
    // the furthest of the mask words, the link table and the byte stream); at least the header.
    std::uint64_t PackedSize = 0;
    std::uint32_t UnpackedSize = 0;

    friend bool operator==(const tBlock&, const tBlock&) = default;
};

// Unpacks the block at `offset` of the big-endian image. A block is taken only when it unpacks
// cleanly: its magic at a 4-byte aligned offset, a declared size of at most MaxUnpackedSize, every
// read inside the image, no back-reference reaching before the start of the output, and exactly
// the declared size produced. Then `out` holds exactly the unpacked bytes. Anything else gives
// nullopt, never an exception; `out` then holds nothing meaningful, but keeps its memory, so one
// buffer serves many attempts without being cleared or filled again.
std::optional<tBlock> UnpackAt(std::span<const std::uint8_t> image, std::uint64_t offset,
                               std::vector<std::uint8_t>& out);

// Every block at the aligned offsets of the big-endian image, in file order and not overlapping:
// after a block, looking resumes at the end of its packed bytes rounded up to 4.
std::vector<tBlock> FindBlocks(std::span<const std::uint8_t> image);

// The index of the first of `count` aligned words at `words` (big-endian bytes) that holds one of
// the three magics, or `count`: looked through at about the speed of reading them.
std::size_t FindMagic(const std::uint8_t* words, std::size_t count);

// Whether a block that begins with these bytes (at least its 16-byte header; `left` bytes from
// its start to the end of the file) could unpack: its magic, its declared size and, for MIO0 and
// Yay0, the offsets of its streams. A quick test before the block's bytes are read.
bool MayBeBlock(const std::uint8_t* header, std::uint64_t left);

// The bytes from a block's start that unpacking it most likely reads: enough for the block's own
// streams, to try before reading the rest of the file.
std::uint64_t LikelyPackedExtent(const std::uint8_t* header, std::uint64_t left);

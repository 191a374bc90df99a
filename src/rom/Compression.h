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

// The packed bytes of a block as the decoders read them: bytes of a big-endian image of `End()`
// bytes, seen through a window. Here the window is the whole image in memory; a stream that
// reads its image from elsewhere moves the window as the decoders ask (see Load).
class TPackedStream {
public:
    explicit TPackedStream(std::span<const std::uint8_t> image)
        : data_(image.data()), size_(image.size()), end_(image.size()) {}
    virtual ~TPackedStream() = default;
    TPackedStream(const TPackedStream&) = delete;
    TPackedStream& operator=(const TPackedStream&) = delete;

    std::uint64_t End() const { return end_; }

    // The bytes from image offset `at`, of which `avail` are in view: at least `want`, or all
    // those left before the end. Valid until the next call.
    const std::uint8_t* At(std::uint64_t at, std::size_t want, std::size_t& avail) {
        if (at >= start_ && at - start_ <= size_ && size_ - (at - start_) >= want) [[likely]] {
            avail = size_ - static_cast<std::size_t>(at - start_);
            return data_ + (at - start_);
        }
        return Reach(at, want, avail);
    }

    // A new block begins to be read: a stream that reads ahead starts again with small reads.
    virtual void NewBlock() {}

protected:
    explicit TPackedStream(std::uint64_t end) : end_(end) {}
    // Puts the bytes from `at` (below End()) in view, at least `want` of them or those left: sets
    // the window with SetWindow.
    virtual void Load(std::uint64_t at, std::size_t want);
    void SetWindow(const std::uint8_t* data, std::uint64_t start, std::size_t size) {
        data_ = data;
        start_ = start;
        size_ = size;
    }

private:
    const std::uint8_t* Reach(std::uint64_t at, std::size_t want, std::size_t& avail);

    const std::uint8_t* data_ = nullptr;
    std::uint64_t start_ = 0; // image offset of data_[0]
    std::size_t size_ = 0;
    std::uint64_t end_;
};

// Where a block's three streams are read: a Yaz0 block's one stream from Masks, a MIO0 or Yay0
// block's mask words, link table and bytes from each of the three (they may be one object).
struct tPackedStreams {
    TPackedStream& Masks;
    TPackedStream& Links;
    TPackedStream& Bytes;
};

// Whether the block at `offset` of the big-endian image would unpack, and what it is, without
// unpacking it: the same rules as UnpackAt, with only the packed bytes read, as far as the streams
// reach, and no memory for the output.
std::optional<tBlock> CheckAt(tPackedStreams streams, std::uint64_t offset);

// Unpacks `block`, as CheckAt gave it, into `out` (exactly its unpacked bytes); false when the
// bytes no longer unpack so (`out` then holds nothing meaningful).
bool UnpackChecked(tPackedStreams streams, const tBlock& block, std::vector<std::uint8_t>& out);

// Unpacks the block at `offset` of the big-endian image. A block is taken only when it unpacks
// cleanly: its magic at a 4-byte aligned offset, a declared size of at most MaxUnpackedSize, every
// read inside the image, no back-reference reaching before the start of the output, and exactly
// the declared size produced. Then `out` holds exactly the unpacked bytes. Anything else gives
// nullopt, never an exception; `out` then holds nothing meaningful. A block is checked before its
// output is made, so a header that fails costs no output memory, whatever size it declares.
std::optional<tBlock> UnpackAt(std::span<const std::uint8_t> image, std::uint64_t offset,
                               std::vector<std::uint8_t>& out);

// Unpacks the block at `offset` of the streams' image into `out`, as UnpackAt does. One that
// declares at most `unchecked` bytes is unpacked in one reading of its packed bytes, `out` grown
// to the declared size before they are known to unpack; a larger one is checked first (see
// CheckAt), so that it takes output memory only once it is known to unpack.
std::optional<tBlock> UnpackFrom(tPackedStreams streams, std::uint64_t offset,
                                 std::vector<std::uint8_t>& out, std::uint32_t unchecked);

// The index of the first of `count` aligned words at `words` (big-endian bytes) that holds one of
// the three magics, or `count`: looked through at about the speed of reading them.
std::size_t FindMagic(const std::uint8_t* words, std::size_t count);

// Whether a block that begins with these bytes (at least its 16-byte header; `left` bytes from
// its start to the end of the file) could unpack: its magic, its declared size and, for MIO0 and
// Yay0, the offsets of its streams. A quick test before the block's bytes are read.
bool MayBeBlock(const std::uint8_t* header, std::uint64_t left);

#include "rom/Compression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

using tPackedSize = std::optional<std::uint64_t>;

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// The most output any of the formats makes from one input byte: a long back-reference, three
// bytes for 0xFF + 0x12 = 273. A declared size beyond this many times the bytes left cannot be
// met, and is refused before the output buffer is grown for it.
constexpr std::uint64_t MaxBytesOutPerByteIn = 91;

// Each byte with its bits in the opposite order.
constexpr auto ReversedBits = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i)
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit))
                table[i] |= std::uint8_t(0x80u >> bit);
    return table;
}();

std::uint32_t ReversedWord(std::uint32_t w) {
    return (std::uint32_t{ReversedBits[w & 0xFF]} << 24) |
           (std::uint32_t{ReversedBits[(w >> 8) & 0xFF]} << 16) |
           (std::uint32_t{ReversedBits[(w >> 16) & 0xFF]} << 8) | ReversedBits[w >> 24];
}

constexpr std::size_t Yaz0MaxLength = 0xFF + 0x12;
constexpr std::size_t Yay0MaxLength = 0xFF + 18;
constexpr std::size_t MIO0MaxLength = 0xF + 3;

// A back-reference in the fast paths, which leave at least 16 bytes of room after every copy.
// A chunk may be copied at once when it only reads bytes written before it: 16 bytes at a time
// from at least 16 back, 8 from at least 8. Closer than that the bytes repeat with the distance as
// their period; once 8 of them are written one at a time, the same bytes lie at the smallest
// multiple of the distance that is at least 8, which is never more than 8 + distance back.
inline void CopyBackWithRoom(std::uint8_t* o, std::size_t distance, std::size_t length) {
    const std::uint8_t* s = o - distance;
    if (distance >= 16) [[likely]] {
        std::memcpy(o, s, 16);
        for (std::size_t i = 16; i < length; i += 16)
            std::memcpy(o + i, s + i, 16);
        return;
    }
    if (distance >= 8) {
        std::memcpy(o, s, 8);
    } else {
        for (std::size_t i = 0; i < 8; ++i)
            o[i] = s[i];
        static constexpr std::uint8_t Period[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        s = o - Period[distance];
    }
    for (std::size_t i = 8; i < length; i += 8)
        std::memcpy(o + i, s + i, 8);
}

// A fast path's group of operations: `copies` has a bit set for each back-reference, the first
// operation lowest. Each is found and cleared in a step or two, and step(literals) is called with
// the literals before it, counted from where the last one was; a false step ends the walk. The
// number of operations up to and including the last back-reference, or none after a false step.
template <typename tBits, typename tStep>
[[gnu::always_inline]] inline std::optional<unsigned> WalkBackReferences(tBits copies,
                                                                         tStep&& step) {
    unsigned next = 0;
    while (copies != 0) {
        const unsigned at = unsigned(std::countr_zero(copies));
        copies &= copies - 1;
        if (!step(at - next))
            return std::nullopt;
        next = at + 1;
    }
    return next;
}

// Up to 32 literals in the fast paths of MIO0 and Yay0, 16 bytes at a time.
inline void CopyLiteralsWithRoom(std::uint8_t* o, const std::uint8_t* b, unsigned count) {
    std::memcpy(o, b, 16);
    if (count > 16)
        std::memcpy(o + 16, b + 16, 16);
}

// A back-reference near the end of the output: exactly `length` bytes written.
inline void CopyBackExact(std::uint8_t* o, std::size_t distance, std::size_t length) {
    const std::uint8_t* s = o - distance;
    if (distance >= length) {
        std::memcpy(o, s, length);
    } else {
        for (std::size_t i = 0; i < length; ++i)
            o[i] = s[i];
    }
}

// Yaz0: groups of a flag byte (top bit first) and eight operations, each a literal byte or a
// back-reference of two bytes (length 3 to 17) or three (length 18 to 273). Writing the output
// at `dst` (room for `size` bytes), or with !Write only checking that it would be made.
template <bool Write>
tPackedSize DecodeYaz0(TPackedStream& s, std::uint64_t offset, std::uint8_t* dst,
                       std::uint32_t size) {
    std::uint64_t pos = offset + BlockHeaderSize; // the next group's flag byte
    std::size_t o = 0;                            // bytes of output made
    // Where a whole group fits in what is left of both the input and the output, its operations
    // need no checks but the distance.
    // A run of literals is copied 8 bytes at once, and so may read 8 bytes past its last.
    constexpr std::size_t groupIn = 1 + 8 * 3 + 8;
    constexpr std::size_t groupOut = 8 * Yaz0MaxLength + 16;
    while (o < size) {
        std::size_t avail;
        const std::uint8_t* const start = s.At(pos, groupIn, avail);
        const std::uint8_t* in = start;
        const std::uint8_t* const end = start + avail;
        if (avail >= groupIn && size - o >= groupOut) {
            const unsigned copies = ReversedBits[std::uint8_t(~*in++)];
            const std::optional<unsigned> done = WalkBackReferences(
                copies, [&](unsigned literals) __attribute__((always_inline)) {
                    if constexpr (Write)
                        std::memcpy(dst + o, in, 8);
                    o += literals;
                    in += literals;
                    const unsigned b1 = in[0], b2 = in[1];
                    const std::size_t distance = (((b1 & 0x0F) << 8) | b2) + 1;
                    std::size_t length = (b1 >> 4) + 2;
                    in += 2;
                    if ((b1 >> 4) == 0) [[unlikely]]
                        length = *in++ + 0x12u;
                    if (distance > o)
                        return false;
                    if constexpr (Write)
                        CopyBackWithRoom(dst + o, distance, length);
                    o += length;
                    return true;
                });
            if (!done)
                return std::nullopt;
            if constexpr (Write)
                std::memcpy(dst + o, in, 8);
            o += 8 - *done;
            in += 8 - *done;
            pos += std::uint64_t(in - start);
            continue;
        }
        if (in >= end)
            return std::nullopt;
        unsigned flags = *in++;
        for (int i = 0; i < 8 && o < size; ++i, flags <<= 1) {
            if (flags & 0x80) {
                if (in >= end)
                    return std::nullopt;
                if constexpr (Write)
                    dst[o] = *in;
                ++o;
                ++in;
                continue;
            }
            if (end - in < 2)
                return std::nullopt;
            const unsigned b1 = in[0], b2 = in[1];
            in += 2;
            const std::size_t distance = (((b1 & 0x0F) << 8) | b2) + 1;
            std::size_t length = (b1 >> 4) + 2;
            if ((b1 >> 4) == 0) {
                if (in >= end)
                    return std::nullopt;
                length = *in++ + 0x12u;
            }
            if (distance > o || length > size - o)
                return std::nullopt;
            if constexpr (Write)
                CopyBackExact(dst + o, distance, length);
            o += length;
        }
        pos += std::uint64_t(in - start);
    }
    return pos - offset;
}

// MIO0 and Yay0: 32-bit mask words after the header (top bit first), a table of 16-bit links and
// a stream of bytes. A 1 bit takes the next byte; a 0 bit the next link, distance in its low 12
// bits. MIO0's length is the top nibble + 3; Yay0's the top nibble + 2, or for a zero nibble the
// next byte + 18. Writing or checking as DecodeYaz0 does.
template <bool Yay0, bool Write>
tPackedSize DecodeLinked(tPackedStreams s, std::uint64_t offset, std::uint32_t linkOffset,
                         std::uint32_t byteOffset, std::uint8_t* dst, std::uint32_t size) {
    const std::uint64_t available = s.Masks.End() - offset;
    if (linkOffset > available || byteOffset > available)
        return std::nullopt;
    std::uint64_t m = offset + BlockHeaderSize;
    const std::uint64_t links = offset + linkOffset, bytes = offset + byteOffset;
    std::uint64_t l = links, b = bytes;
    std::size_t o = 0;
    constexpr std::size_t maxLength = Yay0 ? Yay0MaxLength : MIO0MaxLength;
    // One mask word's 32 operations read at most 64 link bytes and 32 bytes (and a run of
    // literals, copied 16 bytes at once, up to 16 bytes more).
    constexpr std::size_t wordOut = 32 * maxLength + 16;
    constexpr std::size_t linksIn = 64, bytesIn = 32 + 16;
    while (o < size) {
        std::size_t availMask;
        const std::uint8_t* const mp = s.Masks.At(m, 4, availMask);
        if (availMask < 4)
            return std::nullopt;
        const std::uint32_t mask = Be32(mp);
        m += 4;
        std::size_t availLinks, availBytes;
        const std::uint8_t* const l0 = s.Links.At(l, linksIn, availLinks);
        const std::uint8_t* const b0 = s.Bytes.At(b, bytesIn, availBytes);
        const std::uint8_t* lp = l0;
        const std::uint8_t* bp = b0;
        if (availLinks >= linksIn && availBytes >= bytesIn && size - o >= wordOut) {
            const std::optional<unsigned> done = WalkBackReferences(
                ReversedWord(~mask), [&](unsigned literals) __attribute__((always_inline)) {
                    if constexpr (Write)
                        CopyLiteralsWithRoom(dst + o, bp, literals);
                    o += literals;
                    bp += literals;
                    const unsigned link = (unsigned{lp[0]} << 8) | lp[1];
                    lp += 2;
                    const std::size_t distance = (link & 0xFFF) + 1;
                    std::size_t length = (link >> 12) + 3;
                    if constexpr (Yay0) {
                        length = (link >> 12) + 2;
                        if ((link >> 12) == 0) [[unlikely]]
                            length = *bp++ + 18u;
                    }
                    if (distance > o)
                        return false;
                    if constexpr (Write)
                        CopyBackWithRoom(dst + o, distance, length);
                    o += length;
                    return true;
                });
            if (!done)
                return std::nullopt;
            if constexpr (Write)
                CopyLiteralsWithRoom(dst + o, bp, 32 - *done);
            o += 32 - *done;
            bp += 32 - *done;
        } else {
            const std::uint8_t* const lend = l0 + availLinks;
            const std::uint8_t* const bend = b0 + availBytes;
            std::uint32_t mask_ = mask;
            for (int i = 0; i < 32 && o < size; ++i, mask_ <<= 1) {
                if (mask_ & 0x80000000u) {
                    if (bp >= bend)
                        return std::nullopt;
                    if constexpr (Write)
                        dst[o] = *bp;
                    ++o;
                    ++bp;
                    continue;
                }
                if (lend - lp < 2)
                    return std::nullopt;
                const unsigned link = (unsigned{lp[0]} << 8) | lp[1];
                lp += 2;
                const std::size_t distance = (link & 0xFFF) + 1;
                std::size_t length = (link >> 12) + 3;
                if constexpr (Yay0) {
                    length = (link >> 12) + 2;
                    if ((link >> 12) == 0) {
                        if (bp >= bend)
                            return std::nullopt;
                        length = *bp++ + 18u;
                    }
                }
                if (distance > o || length > size - o)
                    return std::nullopt;
                if constexpr (Write)
                    CopyBackExact(dst + o, distance, length);
                o += length;
            }
        }
        l += std::uint64_t(lp - l0);
        b += std::uint64_t(bp - b0);
    }
    std::uint64_t packed = m - offset;
    if (l != links)
        packed = std::max(packed, l - offset);
    if (b != bytes)
        packed = std::max(packed, b - offset);
    return packed;
}

std::optional<tContainer> MagicAt(const std::uint8_t* p) {
    if (std::memcmp(p, "Yaz0", 4) == 0)
        return tContainer::Yaz0;
    if (std::memcmp(p, "Yay0", 4) == 0)
        return tContainer::Yay0;
    if (std::memcmp(p, "MIO0", 4) == 0)
        return tContainer::MIO0;
    return std::nullopt;
}

std::uint32_t NativeWord(const char* magic) {
    std::uint32_t w;
    std::memcpy(&w, magic, 4);
    return w;
}

// Built for AVX2 as well as for every machine, the better build chosen when the program starts
// (not under ThreadSanitizer, whose runtime is not ready when the choice is made).
#if defined(__x86_64__) && !defined(CALLSITE64_NO_CLONES)
#define CALLSITE64_CLONED __attribute__((target_clones("avx2", "default")))
#else
#define CALLSITE64_CLONED
#endif

// Whether any of `words` aligned words is one of the three magics: no early exit, so that the
// loop vectorises and an image without blocks is looked through at about the speed of reading it.
CALLSITE64_CLONED bool AnyMagic(const std::uint8_t* p, std::size_t words, std::uint32_t a,
                                std::uint32_t b, std::uint32_t c) {
    unsigned hit = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        hit |= unsigned(w == a) | unsigned(w == b) | unsigned(w == c);
    }
    return hit != 0;
}

} // namespace

std::string_view ContainerName(tContainer format) {
    switch (format) {
    case tContainer::Yaz0:
        return "Yaz0";
    case tContainer::Yay0:
        return "Yay0";
    case tContainer::MIO0:
        return "MIO0";
    }
    return "?";
}

const std::uint8_t* TPackedStream::Reach(std::uint64_t at, std::size_t want, std::size_t& avail) {
    if (at >= end_) {
        avail = 0;
        return data_;
    }
    // Bytes out of view, or fewer in view than wanted while the image goes on past the window.
    if (at < start_ || at - start_ >= size_ || start_ + size_ < end_)
        Load(at, want);
    if (at < start_ || at - start_ >= size_) { // the image ended early
        avail = 0;
        return data_;
    }
    avail = size_ - static_cast<std::size_t>(at - start_);
    return data_ + (at - start_);
}

void TPackedStream::Load(std::uint64_t, std::size_t) {
    // The whole image is in view.
}

namespace {

// The block that the header at `offset` begins, unpacked (Write) or checked. Once the header is
// read, output(declared size) tells where the unpacked bytes go (room for that many; ignored when
// checking), or nullopt to decline the block.
template <bool Write, class tOutput>
std::optional<tBlock> Decode(tPackedStreams streams, std::uint64_t offset, tOutput output) {
    const std::uint64_t end = streams.Masks.End();
    if (offset % 4 != 0 || offset > end || end - offset < BlockHeaderSize)
        return std::nullopt;
    streams.Masks.NewBlock();
    streams.Links.NewBlock();
    streams.Bytes.NewBlock();
    std::size_t avail;
    std::uint8_t header[BlockHeaderSize];
    std::memcpy(header, streams.Masks.At(offset, BlockHeaderSize, avail), BlockHeaderSize);
    const std::optional<tContainer> format = MagicAt(header);
    if (!format)
        return std::nullopt;
    const std::uint32_t size = Be32(header + 4);
    const std::uint64_t left = end - offset - BlockHeaderSize;
    if (size > MaxUnpackedSize || size > left * MaxBytesOutPerByteIn)
        return std::nullopt;
    if (*format == tContainer::Yaz0)
        for (std::size_t i = 8; i < BlockHeaderSize; ++i)
            if (header[i] != 0)
                return std::nullopt;
    const std::optional<std::uint8_t*> dst = output(size);
    if (!dst)
        return std::nullopt;
    tPackedSize packed;
    switch (*format) {
    case tContainer::Yaz0:
        packed = DecodeYaz0<Write>(streams.Masks, offset, *dst, size);
        break;
    case tContainer::Yay0:
        packed = DecodeLinked<true, Write>(streams, offset, Be32(header + 8), Be32(header + 12),
                                           *dst, size);
        break;
    case tContainer::MIO0:
        packed = DecodeLinked<false, Write>(streams, offset, Be32(header + 8), Be32(header + 12),
                                            *dst, size);
        break;
    }
    if (!packed)
        return std::nullopt;
    return tBlock{offset, *format, std::max<std::uint64_t>(*packed, BlockHeaderSize), size};
}

} // namespace

std::optional<tBlock> CheckAt(tPackedStreams streams, std::uint64_t offset) {
    return Decode<false>(streams, offset,
                         [](std::uint32_t) -> std::optional<std::uint8_t*> { return nullptr; });
}

bool UnpackChecked(tPackedStreams streams, const tBlock& block, std::vector<std::uint8_t>& out) {
    out.resize(block.UnpackedSize);
    const std::optional<tBlock> made = Decode<true>(
        streams, block.Offset, [&](std::uint32_t size) -> std::optional<std::uint8_t*> {
            if (size != block.UnpackedSize)
                return std::nullopt;
            return out.data();
        });
    return made && *made == block;
}

std::optional<tBlock> UnpackFrom(tPackedStreams streams, std::uint64_t offset,
                                 std::vector<std::uint8_t>& out, std::uint32_t unchecked) {
    bool large = false;
    const std::optional<tBlock> made =
        Decode<true>(streams, offset, [&](std::uint32_t size) -> std::optional<std::uint8_t*> {
            if (size > unchecked) {
                large = true;
                return std::nullopt;
            }
            out.resize(size);
            return out.data();
        });
    if (!large)
        return made;
    const std::optional<tBlock> block = CheckAt(streams, offset);
    if (!block || !UnpackChecked(streams, *block, out))
        return std::nullopt;
    return block;
}

std::optional<tBlock> UnpackAt(std::span<const std::uint8_t> image, std::uint64_t offset,
                               std::vector<std::uint8_t>& out) {
    TPackedStream stream(image);
    return UnpackFrom({stream, stream, stream}, offset, out, 0);
}

std::size_t FindMagic(const std::uint8_t* words, std::size_t count) {
    const std::uint32_t yaz0 = NativeWord("Yaz0"), yay0 = NativeWord("Yay0"),
                        mio0 = NativeWord("MIO0");
    constexpr std::size_t ChunkWords = 256;
    for (std::size_t at = 0; at < count; at += ChunkWords) {
        const std::size_t words_ = std::min(ChunkWords, count - at);
        if (!AnyMagic(words + 4 * at, words_, yaz0, yay0, mio0))
            continue;
        for (std::size_t i = at; i < at + words_; ++i)
            if (MagicAt(words + 4 * i))
                return i;
    }
    return count;
}

bool MayBeBlock(const std::uint8_t* header, std::uint64_t left) {
    if (left < BlockHeaderSize)
        return false;
    const std::optional<tContainer> format = MagicAt(header);
    if (!format || Be32(header + 4) > MaxUnpackedSize)
        return false;
    if (*format == tContainer::Yaz0)
        return Be32(header + 8) == 0 && Be32(header + 12) == 0;
    return Be32(header + 8) <= left && Be32(header + 12) <= left;
}

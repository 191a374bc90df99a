// Any bytes as a big-endian image: the unpacker never reads outside it, and at every aligned
// offset it agrees with a plain decoder written here from the formats alone (one byte at a time,
// every read checked): the same blocks, the same packed sizes, exactly the declared size of the
// same bytes, whether checked before they are unpacked or not. FindBlocks gives the blocks that
// this decoder finds, in file order, not overlapping.
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reference/BlockList.h"
#include "rom/Compression.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

struct tPlain {
    tContainer Format;
    std::uint64_t PackedSize;
    tBytes Out;
};

struct tReader {
    const std::uint8_t* Data;
    std::uint64_t Size;
    std::uint64_t Furthest = 0;

    // The byte at `at`, or nothing when that is outside the image.
    std::optional<unsigned> Byte(std::uint64_t at) {
        if (at >= Size)
            return std::nullopt;
        Furthest = std::max(Furthest, at + 1);
        return Data[at];
    }
    std::optional<std::uint32_t> Word(std::uint64_t at) {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = Byte(at + i);
            if (!b)
                return std::nullopt;
            w = (w << 8) | *b;
        }
        return w;
    }
};

// Appends `length` bytes from `distance` back, one at a time.
bool Copy(tBytes& out, std::uint32_t size, std::uint64_t distance, std::uint64_t length) {
    if (distance > out.size() || out.size() + length > size)
        return false;
    for (std::uint64_t i = 0; i < length; ++i)
        out.push_back(out[out.size() - distance]);
    return true;
}

std::optional<tPlain> Plain(const std::uint8_t* data, std::uint64_t size, std::uint64_t offset) {
    if (offset % 4 || offset + 16 > size)
        return std::nullopt;
    tReader r{data, size};
    const std::uint8_t* magic = data + offset;
    tContainer format;
    if (!std::memcmp(magic, "Yaz0", 4))
        format = tContainer::Yaz0;
    else if (!std::memcmp(magic, "Yay0", 4))
        format = tContainer::Yay0;
    else if (!std::memcmp(magic, "MIO0", 4))
        format = tContainer::MIO0;
    else
        return std::nullopt;
    const std::uint32_t unpacked = *r.Word(offset + 4);
    if (unpacked > (64u << 20))
        return std::nullopt;
    tBytes out;
    if (format == tContainer::Yaz0) {
        if (*r.Word(offset + 8) != 0 || *r.Word(offset + 12) != 0)
            return std::nullopt;
        std::uint64_t at = offset + 16;
        unsigned flags = 0, bits = 0;
        while (out.size() < unpacked) {
            if (bits == 0) {
                const auto f = r.Byte(at++);
                if (!f)
                    return std::nullopt;
                flags = *f;
                bits = 8;
            }
            const bool literal = flags & 0x80;
            flags <<= 1;
            --bits;
            if (literal) {
                const auto b = r.Byte(at++);
                if (!b)
                    return std::nullopt;
                out.push_back(std::uint8_t(*b));
                continue;
            }
            const auto b1 = r.Byte(at++);
            const auto b2 = r.Byte(at++);
            if (!b1 || !b2)
                return std::nullopt;
            std::uint64_t length = (*b1 >> 4) + 2;
            if ((*b1 >> 4) == 0) {
                const auto b3 = r.Byte(at++);
                if (!b3)
                    return std::nullopt;
                length = *b3 + 0x12;
            }
            if (!Copy(out, unpacked, (((*b1 & 0x0F) << 8) | *b2) + 1, length))
                return std::nullopt;
        }
    } else {
        const std::uint32_t linkOffset = *r.Word(offset + 8), byteOffset = *r.Word(offset + 12);
        if (linkOffset > size - offset || byteOffset > size - offset)
            return std::nullopt;
        r.Furthest = 0; // the header's own words do not count
        std::uint64_t maskAt = offset + 16, linkAt = offset + linkOffset,
                      byteAt = offset + byteOffset;
        std::uint32_t mask = 0;
        unsigned bits = 0;
        while (out.size() < unpacked) {
            if (bits == 0) {
                const auto m = r.Word(maskAt);
                if (!m)
                    return std::nullopt;
                maskAt += 4;
                mask = *m;
                bits = 32;
            }
            const bool literal = mask & 0x80000000u;
            mask <<= 1;
            --bits;
            if (literal) {
                const auto b = r.Byte(byteAt++);
                if (!b)
                    return std::nullopt;
                out.push_back(std::uint8_t(*b));
                continue;
            }
            const auto hi = r.Byte(linkAt++);
            const auto lo = r.Byte(linkAt++);
            if (!hi || !lo)
                return std::nullopt;
            const unsigned link = (*hi << 8) | *lo;
            std::uint64_t length = (link >> 12) + 3;
            if (format == tContainer::Yay0) {
                length = (link >> 12) + 2;
                if ((link >> 12) == 0) {
                    const auto b = r.Byte(byteAt++);
                    if (!b)
                        return std::nullopt;
                    length = *b + 18;
                }
            }
            if (!Copy(out, unpacked, (link & 0xFFF) + 1, length))
                return std::nullopt;
        }
    }
    return tPlain{format, std::max<std::uint64_t>(r.Furthest, offset + 16) - offset,
                  std::move(out)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that AddressSanitizer sees any read past its end.
    const tBytes image(data, data + size);
    tBytes out(size % 97, 0xEE); // a buffer that held something else before
    tBytes once(size % 89, 0xEE);
    std::vector<tBlock> expected;
    std::uint64_t resume = 0;
    for (std::uint64_t at = 0; at < size + 8; at += 4) {
        const std::optional<tBlock> ours = UnpackAt(image, at, out);
        const std::optional<tPlain> plain = Plain(image.data(), size, at);
        FUZZ_CHECK(ours.has_value() == plain.has_value());
        // Unpacked in one reading of its bytes, with no check first: the same.
        TPackedStream stream(image);
        FUZZ_CHECK(UnpackFrom({stream, stream, stream}, at, once, MaxUnpackedSize) == ours);
        if (!ours)
            continue;
        FUZZ_CHECK(once == plain->Out);
        FUZZ_CHECK(ours->Offset == at && ours->Format == plain->Format);
        FUZZ_CHECK(ours->PackedSize == plain->PackedSize);
        FUZZ_CHECK(ours->PackedSize >= 16 && at + ours->PackedSize <= size);
        FUZZ_CHECK(ours->UnpackedSize == plain->Out.size() && out == plain->Out);
        if (at >= resume) {
            expected.push_back(*ours);
            resume = at + ((ours->PackedSize + 3) & ~std::uint64_t{3});
        }
    }
    FUZZ_CHECK(FindBlocks(image) == expected);
    return 0;
}

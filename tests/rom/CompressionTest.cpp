#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference/BlockList.h"
#include "reference/Packers.h"
#include "rom/Compression.h"
#include "support/TestSupport.h"

namespace {

using tBytes = std::vector<std::uint8_t>;
using tPacker = std::function<tBytes(std::span<const std::uint8_t>, tPackStats*)>;

// An image seen through windows of a few words, each a copy (so that a read past one is seen by
// AddressSanitizer), as a stream that reads its image from a file sees it; counts the bytes read.
class TSmallWindows final : public TPackedStream {
public:
    TSmallWindows(const tBytes& image, std::size_t words)
        : TPackedStream(image.size()), image_(image), words_(words) {}
    std::uint64_t Read = 0;

private:
    void Load(std::uint64_t at, std::size_t want) override {
        const std::uint64_t start = at & ~std::uint64_t{3};
        const std::uint64_t size = std::min<std::uint64_t>(
            std::max<std::uint64_t>(4 * words_, at - start + want), image_.size() - start);
        window_.assign(image_.begin() + static_cast<std::ptrdiff_t>(start),
                       image_.begin() + static_cast<std::ptrdiff_t>(start + size));
        Read += size;
        SetWindow(window_.data(), start, window_.size());
    }
    const tBytes& image_;
    std::size_t words_;
    tBytes window_;
};

struct tFormatCase {
    tContainer Format;
    tPacker Pack;
};

const tFormatCase Formats[] = {
    {tContainer::Yaz0, PackYaz0},
    {tContainer::Yay0, PackYay0},
    {tContainer::MIO0, PackMIO0},
};

tBytes RandomBytes(std::size_t n, std::uint32_t seed, unsigned alphabet = 256) {
    std::mt19937 random(seed);
    tBytes out(n);
    for (std::uint8_t& b : out)
        b = std::uint8_t(random() % alphabet);
    return out;
}

tBytes Text(std::size_t n) {
    const std::string phrase = "the call goes to the function that the table names; ";
    tBytes out;
    for (std::size_t i = 0; out.size() < n; ++i)
        out.push_back(std::uint8_t(phrase[i % phrase.size()] + (i / 997) % 3));
    return out;
}

// Repeats of every length from 2 to 300 at varied distances, so that the greedy encoders write
// copies of each length class, the longest and the overlapping ones included.
tBytes EveryLength() {
    tBytes out = RandomBytes(64, 7);
    std::mt19937 random(8);
    for (std::size_t length = 2; length <= 300; ++length) {
        const tBytes fresh = RandomBytes(8, std::uint32_t(length));
        out.insert(out.end(), fresh.begin(), fresh.end());
        const std::size_t distance = 1 + random() % std::min<std::size_t>(out.size(), 4096);
        for (std::size_t i = 0; i < length; ++i)
            out.push_back(out[out.size() - distance]);
    }
    return out;
}

tBytes Cat(tBytes a, const tBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void SetBe32(tBytes& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

std::uint32_t Be32(const tBytes& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) |
           bytes[at + 3];
}

TEST(Compression, ContainerNames) {
    EXPECT_EQ(ContainerName(tContainer::Yaz0), "Yaz0");
    EXPECT_EQ(ContainerName(tContainer::Yay0), "Yay0");
    EXPECT_EQ(ContainerName(tContainer::MIO0), "MIO0");
}

TEST(Compression, RoundTripsThroughEachFormat) {
    const tBytes sample = [] {
        const std::string s = ReadFileBytes(SampleDir() + "/sample.z64");
        return tBytes(s.begin(), s.end());
    }();
    struct Case {
        const char* Name;
        tBytes Data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one-byte", {0x42}},
        {"three-bytes", {1, 2, 3}},
        {"seven-equal-bytes", tBytes(7, 0xAA)},
        {"zeros-10001", tBytes(10001, 0)},
        {"random-4099", RandomBytes(4099, 1)},
        {"small-alphabet-20003", RandomBytes(20003, 2, 4)},
        {"text-65537", Text(65537)},
        {"every-length", EveryLength()},
        {"mips-like-code-100003", MipsLikeCode(100003, 3)},
        {"compiled-sample", sample},
    };
    // One buffer for every case, starting larger than any output: each result must be exact.
    tBytes out(1 << 20, 0xEE);
    for (const tFormatCase& f : Formats) {
        tPackStats total;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ContainerName(f.Format)) + " " + c.Name);
            tPackStats stats;
            const tBytes packed = f.Pack(c.Data, &stats);
            const std::optional<tBlock> block = UnpackAt(packed, 0, out);
            ASSERT_TRUE(block);
            EXPECT_EQ(*block, (tBlock{0, f.Format, packed.size(), std::uint32_t(c.Data.size())}));
            EXPECT_EQ(out, c.Data);
            // The same through windows of a few words, a stream each or one for all three.
            for (const std::size_t words : {1u, 3u, 17u}) {
                TSmallWindows masks(packed, words), links(packed, words), bytes(packed, words);
                const tPackedStreams apart{masks, links, bytes};
                EXPECT_EQ(CheckAt(apart, 0), block);
                tBytes through;
                EXPECT_TRUE(UnpackChecked(apart, *block, through));
                EXPECT_EQ(through, c.Data);
            }
            total.Literals += stats.Literals;
            total.ShortCopies += stats.ShortCopies;
            total.LongCopies += stats.LongCopies;
            total.OverlappingCopies += stats.OverlappingCopies;
        }
        SCOPED_TRACE(ContainerName(f.Format));
        EXPECT_GT(total.Literals, 0u);
        EXPECT_GT(total.ShortCopies, 0u);
        EXPECT_GT(total.OverlappingCopies, 0u);
        EXPECT_EQ(total.LongCopies > 0, f.Format != tContainer::MIO0);
    }
}

// The unpacker checks every read and write only near the ends of its input and output; each size
// here crosses that border at a different place, with the stream ending at the image's end and
// with bytes after it.
TEST(Compression, RoundTripsAtEverySizeNearTheEnds) {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 80; ++n)
        sizes.push_back(n);
    for (std::size_t n = 2150; n <= 2250; n += 3)
        sizes.push_back(n);
    for (std::size_t n = 8700; n <= 8800; n += 7)
        sizes.push_back(n);
    tBytes out;
    for (const tFormatCase& f : Formats) {
        for (std::size_t n : sizes) {
            for (unsigned alphabet : {2u, 256u}) {
                const tBytes data = Cat(RandomBytes(n / 2, std::uint32_t(n), alphabet),
                                        tBytes(n - n / 2, std::uint8_t(n)));
                const tBytes packed = f.Pack(data, nullptr);
                for (std::size_t after : {0, 1, 64, 4096}) {
                    SCOPED_TRACE(std::string(ContainerName(f.Format)) + " size " +
                                 std::to_string(n) + " alphabet " + std::to_string(alphabet) +
                                 " bytes after " + std::to_string(after));
                    const tBytes image = Cat(packed, tBytes(after, 0x00));
                    const std::optional<tBlock> block = UnpackAt(image, 0, out);
                    ASSERT_TRUE(block);
                    EXPECT_EQ(block->PackedSize, packed.size());
                    EXPECT_EQ(out, data);
                }
            }
        }
    }
}

TEST(Compression, TheLargestDeclaredSizeIsTaken) {
    const tBytes data(MaxUnpackedSize, 0x24);
    const tBytes packed = PackYaz0(data);
    tBytes out;
    const std::optional<tBlock> block = UnpackAt(packed, 0, out);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->UnpackedSize, MaxUnpackedSize);
    EXPECT_EQ(out, data);
}

// Yaz0 by hand: the header and then the stream.
tBytes Yaz0(std::uint32_t size, const tBytes& stream) {
    tBytes out = {'Y', 'a', 'z', '0', 0, 0, 0, 0};
    SetBe32(out, 4, size);
    out.resize(16, 0);
    return Cat(out, stream);
}

// MIO0 or Yay0 by hand.
tBytes Linked(const char* magic, std::uint32_t size, std::uint32_t links, std::uint32_t bytes,
              const tBytes& rest) {
    tBytes out(16, 0);
    std::copy(magic, magic + 4, out.begin());
    SetBe32(out, 4, size);
    SetBe32(out, 8, links);
    SetBe32(out, 12, bytes);
    return Cat(out, rest);
}

// Blocks that are not blocks (and the good ones closest to them): never an exception, and
// FindBlocks passes over them as over any other bytes.
TEST(Compression, DamagedBlocksAreNotTaken) {
    const tBytes data = Cat(RandomBytes(300, 11), tBytes(40, 0x5A)); // ends with a copy
    const tBytes yaz0 = PackYaz0(data), yay0 = PackYay0(data), mio0 = PackMIO0(data);
    auto withSize = [](tBytes b, std::uint32_t size) {
        SetBe32(b, 4, size);
        return b;
    };
    auto withByte = [](tBytes b, std::size_t at, std::uint8_t v) {
        b[at] = v;
        return b;
    };
    auto cut = [](const tBytes& b, std::size_t n) { return tBytes(b.begin(), b.end() - n); };
    const std::uint32_t size = std::uint32_t(data.size());
    struct Case {
        const char* Name;
        tBytes Image;
        bool Taken;
    };
    const Case cases[] = {
        {"yaz0-intact", yaz0, true},
        {"yaz0-size-beyond-the-data", withSize(yaz0, size + 1), false},
        {"yay0-size-beyond-the-data", withSize(yay0, size + 1), false},
        {"mio0-size-beyond-the-data", withSize(mio0, size + 1), false},
        {"yaz0-last-copy-past-the-size", withSize(yaz0, size - 1), false},
        {"yay0-last-copy-past-the-size", withSize(yay0, size - 1), false},
        {"mio0-last-copy-past-the-size", withSize(mio0, size - 1), false},
        {"yaz0-truncated", cut(yaz0, 1), false},
        {"yay0-truncated", cut(yay0, 1), false},
        {"mio0-truncated", cut(mio0, 1), false},
        {"yaz0-header-only", tBytes(yaz0.begin(), yaz0.begin() + 16), false},
        {"yaz0-short-header", tBytes(yaz0.begin(), yaz0.begin() + 15), false},
        {"yaz0-reserved-byte-8", withByte(yaz0, 8, 1), false},
        {"yaz0-reserved-byte-15", withByte(yaz0, 15, 0x80), false},
        {"yaz1-magic", withByte(yaz0, 3, '1'), false},
        {"yaz0-empty", Yaz0(0, {}), true},
        {"yaz0-size-above-64-mib", Yaz0(MaxUnpackedSize + 1, tBytes(1 << 20, 0)), false},
        {"yaz0-size-far-beyond-what-the-stream-can-make", Yaz0(0x03000000, {0x00, 0x00, 0x00}),
         false},
        // Literal 'a', then copies of 3 from distance 1 (overlapping) and distance 2.
        {"yaz0-distance-reaching-the-start", Yaz0(4, {0x80, 'a', 0x10, 0x00}), true},
        {"yaz0-distance-before-the-start", Yaz0(4, {0x80, 'a', 0x10, 0x01}), false},
        {"yaz0-copy-first", Yaz0(3, {0x00, 0x10, 0x00}), false},
        {"yaz0-long-length-byte-missing", Yaz0(20, {0x80, 'a', 0x00, 0x00}), false},
        {"yaz0-flag-byte-missing", Yaz0(9, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}), false},
        // Literal 'a' then a copy from distance 1: mask 0x40000000, link table at 20, bytes at 22.
        {"mio0-by-hand", Linked("MIO0", 4, 20, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a'}), true},
        {"mio0-distance-before-the-start",
         Linked("MIO0", 4, 20, 22, {0x80, 0, 0, 0, 0x00, 0x01, 'a'}), false},
        {"mio0-link-table-outside-the-file",
         Linked("MIO0", 4, 0x10000, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a'}), false},
        {"mio0-byte-stream-outside-the-file",
         Linked("MIO0", 4, 20, 0xFFFFFFF0u, {0x80, 0, 0, 0, 0x00, 0x00, 'a'}), false},
        {"mio0-link-table-at-the-end", Linked("MIO0", 4, 23, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a'}),
         false},
        {"mio0-mask-word-cut", Linked("MIO0", 1, 19, 19, {0x80, 0, 0}), false},
        // Literal 'a' then a long copy (the link's top nibble 0): 18 + 2 bytes from distance 1.
        {"yay0-long-by-hand", Linked("Yay0", 21, 20, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a', 2}),
         true},
        {"yay0-long-length-byte-missing",
         Linked("Yay0", 21, 20, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a'}), false},
        {"yay0-link-table-outside-the-file",
         Linked("Yay0", 21, 0x80000000u, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a', 2}), false},
        {"yay0-byte-stream-outside-the-file",
         Linked("Yay0", 21, 20, 0x80000000u, {0x80, 0, 0, 0, 0x00, 0x00, 'a', 2}), false},
    };
    tBytes out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<tBlock> block = UnpackAt(c.Image, 0, out);
        EXPECT_EQ(block.has_value(), c.Taken);
        if (block) {
            EXPECT_EQ(out.size(), block->UnpackedSize);
        }
        EXPECT_EQ(FindBlocks(c.Image).size(), c.Taken ? 1u : 0u);
        // A header that fails costs no output memory, whatever size it declares.
        tBytes fresh;
        if (!UnpackAt(c.Image, 0, fresh)) {
            EXPECT_EQ(fresh.capacity(), 0u);
        }
        // Unpacked in one reading, without the check first, through windows of a few words:
        // the same verdict and the same bytes.
        TSmallWindows stream(c.Image, 3);
        tBytes once(7, 0xEE);
        const std::optional<tBlock> direct =
            UnpackFrom({stream, stream, stream}, 0, once, MaxUnpackedSize);
        EXPECT_EQ(direct, block);
        if (direct) {
            EXPECT_EQ(once, out);
        }
    }
}

// A header declaring 64 MiB in front of bytes that fail soon: what is read is what the check
// reads, not the declared size's worth, and no output buffer is grown for it.
TEST(Compression, AFailingHeaderPaysForWhatItReads) {
    tBytes image(2 << 20, 0);
    const char magic[] = "Yaz0";
    std::copy(magic, magic + 4, image.begin());
    image[4] = 0x04; // 64 MiB
    // A hundred groups of literals, then a back-reference reaching before the output's start.
    for (std::size_t i = 16; i < 16 + 9 * 100; i += 9)
        image[i] = 0xFF;
    image[16 + 9 * 100 + 1] = 0x1F;
    image[16 + 9 * 100 + 2] = 0xFF;
    TSmallWindows stream(image, 64);
    EXPECT_FALSE(CheckAt({stream, stream, stream}, 0));
    EXPECT_LT(stream.Read, 4096u);
    tBytes out;
    EXPECT_FALSE(UnpackAt(image, 0, out));
    EXPECT_LT(out.capacity(), 4096u);
}

TEST(Compression, HandMadeStreamsUnpackToTheirBytes) {
    tBytes out;
    ASSERT_TRUE(UnpackAt(Yaz0(4, {0x80, 'a', 0x10, 0x00}), 0, out));
    EXPECT_EQ(out, tBytes(4, 'a'));
    ASSERT_TRUE(UnpackAt(Linked("Yay0", 21, 20, 22, {0x80, 0, 0, 0, 0x00, 0x00, 'a', 2}), 0, out));
    EXPECT_EQ(out, tBytes(21, 'a'));
    // 'a' 'b', then four bytes from distance 2: "ababab".
    const std::optional<tBlock> mio0 =
        UnpackAt(Linked("MIO0", 6, 20, 22, {0xC0, 0, 0, 0, 0x10, 0x01, 'a', 'b'}), 0, out);
    ASSERT_TRUE(mio0);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababab");
    EXPECT_EQ(mio0->PackedSize, 24u);
    // The same with the link table last: the packed size ends with it.
    const std::optional<tBlock> linksLast = UnpackAt(
        Cat(Linked("MIO0", 6, 22, 20, {0xC0, 0, 0, 0, 'a', 'b', 0x10, 0x01}), {0, 0, 0}), 0, out);
    ASSERT_TRUE(linksLast);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababab");
    EXPECT_EQ(linksLast->PackedSize, 24u);
}

TEST(Compression, UnpackAtTakesOnlyAlignedOffsetsInsideTheImage) {
    const tBytes packed = PackYaz0(Text(500));
    tBytes out;
    for (std::size_t shift : {1, 2, 3}) {
        SCOPED_TRACE(shift);
        const tBytes image = Cat(tBytes(shift, 0), packed);
        EXPECT_FALSE(UnpackAt(image, shift, out));
        EXPECT_TRUE(FindBlocks(image).empty());
    }
    const tBytes aligned = Cat(tBytes(8, 0), packed);
    EXPECT_TRUE(UnpackAt(aligned, 8, out));
    EXPECT_FALSE(UnpackAt(aligned, aligned.size(), out));
    EXPECT_FALSE(UnpackAt(aligned, aligned.size() + 4, out));
    EXPECT_FALSE(UnpackAt(aligned, ~std::uint64_t{3}, out));
}

// Moves a MIO0 block's byte stream to `at`, leaving the bytes between as they are in `image`.
void PlaceWithByteStreamAt(tBytes& image, std::size_t offset, const tBytes& packed,
                           std::size_t at) {
    const std::uint32_t bytes = Be32(packed, 12);
    std::copy(packed.begin(), packed.begin() + bytes, image.begin() + offset);
    std::copy(packed.begin() + bytes, packed.end(), image.begin() + offset + at);
    SetBe32(image, offset + 12, std::uint32_t(at));
}

TEST(Compression, FindBlocksTakesEachFormatAtAlignedOffsetsInFileOrder) {
    tBytes image = RandomBytes(0x40000, 21);
    tBytes out;
    struct tPlaced {
        std::size_t Offset;
        tContainer Format;
        tBytes Data;
        std::uint64_t PackedSize = 0;
    };
    std::vector<tPlaced> placed;
    auto place = [&](std::size_t offset, tContainer format, const tBytes& data) {
        const tBytes packed = Formats[int(format)].Pack(data, nullptr);
        std::copy(packed.begin(), packed.end(), image.begin() + offset);
        placed.push_back({offset, format, data, packed.size()});
    };
    place(0x0, tContainer::MIO0, Text(3000));
    place(0x1000, tContainer::Yaz0, MipsLikeCode(20000, 1));
    place(0x9000, tContainer::Yay0, EveryLength());
    place(0x18000, tContainer::Yaz0, tBytes(5, 9));
    // Right after the last block, at its packed size rounded up to 4.
    place(0x18000 + ((placed.back().PackedSize + 3) & ~std::uint64_t{3}), tContainer::MIO0,
          Text(100));
    // Not at an aligned offset: a sound block, yet not taken.
    const tBytes unaligned = PackYaz0(Text(200));
    ASSERT_TRUE(UnpackAt(unaligned, 0, out));
    std::copy(unaligned.begin(), unaligned.end(), image.begin() + 0x20002);
    // A block inside the packed bytes of another, whose byte stream lies beyond it: taken alone,
    // but FindBlocks goes on after the outer block.
    const tBytes outerData = RandomBytes(600, 22, 16);
    const tBytes outer = PackMIO0(outerData);
    const tBytes inner = PackYaz0(Text(300));
    PlaceWithByteStreamAt(image, 0x30000, outer, 0x1000);
    std::copy(inner.begin(), inner.end(), image.begin() + 0x30800);
    ASSERT_TRUE(UnpackAt(image, 0x30800, out));
    placed.push_back(
        {0x30000, tContainer::MIO0, outerData, 0x1000 + outer.size() - Be32(outer, 12)});

    const std::vector<tBlock> blocks = FindBlocks(image);
    ASSERT_EQ(blocks.size(), placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(i);
        const tPlaced& p = placed[i];
        EXPECT_EQ(blocks[i],
                  (tBlock{p.Offset, p.Format, p.PackedSize, std::uint32_t(p.Data.size())}));
        ASSERT_TRUE(UnpackAt(image, blocks[i].Offset, out));
        EXPECT_EQ(out, p.Data);
    }
}

TEST(Compression, FindBlocksOnImagesWithoutBlocks) {
    EXPECT_TRUE(FindBlocks({}).empty());
    EXPECT_TRUE(FindBlocks(tBytes(15, 0)).empty());
    EXPECT_TRUE(FindBlocks(RandomBytes(1 << 20, 31)).empty());
    // Magics everywhere, none followed by a sound stream.
    tBytes magics;
    for (int i = 0; i < 3000; ++i)
        for (const char* m : {"Yaz0", "Yay0", "MIO0"})
            magics.insert(magics.end(), m, m + 4);
    EXPECT_TRUE(FindBlocks(magics).empty());
}

// Streams written operation by operation, for back-references the greedy encoders seldom choose
// (every short distance at every length), and a decoder that goes one byte at a time and checks
// every read, to hold the unpacker's fast paths against.
struct tOp {
    unsigned Distance = 0; // 0: a literal
    unsigned Length = 1;
    std::uint8_t Byte = 0;
};

tOp Literal(std::uint8_t byte) {
    return {0, 1, byte};
}
tOp Copy(unsigned distance, unsigned length) {
    return {distance, length, 0};
}

// The bytes the operations make, one at a time.
tBytes Apply(const std::vector<tOp>& ops) {
    tBytes out;
    for (const tOp& op : ops) {
        if (op.Distance == 0)
            out.push_back(op.Byte);
        for (unsigned i = 0; op.Distance != 0 && i < op.Length; ++i)
            out.push_back(out[out.size() - op.Distance]);
    }
    return out;
}

// A block of `format` holding exactly the operations, declaring the size they make.
tBytes Write(tContainer format, const std::vector<tOp>& ops) {
    const std::uint32_t size = std::uint32_t(Apply(ops).size());
    if (format == tContainer::Yaz0) {
        tBytes stream;
        for (std::size_t group = 0; group < ops.size(); group += 8) {
            const std::size_t flagAt = stream.size();
            stream.push_back(0);
            for (std::size_t i = group; i < std::min(group + 8, ops.size()); ++i) {
                const tOp& op = ops[i];
                if (op.Distance == 0) {
                    stream[flagAt] |= std::uint8_t(0x80 >> (i - group));
                    stream.push_back(op.Byte);
                    continue;
                }
                const unsigned d = op.Distance - 1;
                const bool isShort = op.Length <= 0x11;
                stream.push_back(std::uint8_t((isShort ? (op.Length - 2) << 4 : 0) | (d >> 8)));
                stream.push_back(std::uint8_t(d));
                if (!isShort)
                    stream.push_back(std::uint8_t(op.Length - 0x12));
            }
        }
        return Yaz0(size, stream);
    }
    const bool yay0 = format == tContainer::Yay0;
    tBytes masks((ops.size() + 31) / 32 * 4, 0), links, bytes;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const tOp& op = ops[i];
        if (op.Distance == 0) {
            masks[i / 8] |= std::uint8_t(0x80 >> (i % 8));
            bytes.push_back(op.Byte);
            continue;
        }
        unsigned link = op.Distance - 1;
        if (!yay0)
            link |= (op.Length - 3) << 12;
        else if (op.Length <= 17)
            link |= (op.Length - 2) << 12;
        else
            bytes.push_back(std::uint8_t(op.Length - 18));
        links.push_back(std::uint8_t(link >> 8));
        links.push_back(std::uint8_t(link));
    }
    const std::uint32_t linkOffset = std::uint32_t(16 + masks.size());
    return Linked(yay0 ? "Yay0" : "MIO0", size, linkOffset,
                  linkOffset + std::uint32_t(links.size()), Cat(Cat(masks, links), bytes));
}

struct tUnpacked {
    tBytes Out;
    std::uint64_t PackedSize;
};

// The block at the start of `image`, one byte at a time.
std::optional<tUnpacked> Reference(const tBytes& image) {
    if (image.size() < 16)
        return std::nullopt;
    const std::string magic(image.begin(), image.begin() + 4);
    const std::uint32_t size = Be32(image, 4);
    if ((magic != "Yaz0" && magic != "Yay0" && magic != "MIO0") || size > MaxUnpackedSize)
        return std::nullopt;
    std::uint64_t furthest = 16;
    bool inside = true;
    auto byteAt = [&](std::uint64_t at) -> unsigned {
        inside = inside && at < image.size();
        if (!inside)
            return 0;
        furthest = std::max(furthest, at + 1);
        return image[at];
    };
    tBytes out;
    auto copy = [&](std::uint64_t distance, std::uint64_t length) {
        inside = inside && distance <= out.size() && out.size() + length <= size;
        for (std::uint64_t i = 0; inside && i < length; ++i)
            out.push_back(out[out.size() - distance]);
    };
    if (magic == "Yaz0") {
        if (Be32(image, 8) != 0 || Be32(image, 12) != 0)
            return std::nullopt;
        std::uint64_t at = 16;
        while (inside && out.size() < size) {
            const unsigned flags = byteAt(at++);
            for (int i = 0; inside && i < 8 && out.size() < size; ++i) {
                if (flags & (0x80 >> i)) {
                    const unsigned b = byteAt(at++);
                    if (inside)
                        out.push_back(std::uint8_t(b));
                    continue;
                }
                const unsigned b1 = byteAt(at++), b2 = byteAt(at++);
                const unsigned length = (b1 >> 4) ? (b1 >> 4) + 2 : byteAt(at++) + 0x12;
                if (inside)
                    copy((((b1 & 0xF) << 8) | b2) + 1, length);
            }
        }
    } else {
        std::uint64_t maskAt = 16, linkAt = Be32(image, 8), byteAt_ = Be32(image, 12);
        if (linkAt > image.size() || byteAt_ > image.size())
            return std::nullopt;
        furthest = 0;
        while (inside && out.size() < size) {
            std::uint32_t mask = 0;
            for (int k = 0; k < 4; ++k)
                mask = (mask << 8) | byteAt(maskAt++);
            for (int i = 0; inside && i < 32 && out.size() < size; ++i, mask <<= 1) {
                if (mask & 0x80000000u) {
                    const unsigned b = byteAt(byteAt_++);
                    if (inside)
                        out.push_back(std::uint8_t(b));
                    continue;
                }
                const unsigned hi = byteAt(linkAt++), lo = byteAt(linkAt++);
                const unsigned link = (hi << 8) | lo;
                unsigned length = (link >> 12) + 3;
                if (magic == "Yay0")
                    length = (link >> 12) ? (link >> 12) + 2 : byteAt(byteAt_++) + 18;
                if (inside)
                    copy((link & 0xFFF) + 1, length);
            }
        }
        furthest = std::max<std::uint64_t>(furthest, 16);
    }
    if (!inside)
        return std::nullopt;
    return tUnpacked{out, furthest};
}

unsigned MaxLength(tContainer format) {
    return format == tContainer::MIO0 ? 18 : 273;
}

// Each back-reference after a few fresh literals (now and then a run of up to 39), so that a byte
// copied from the wrong place shows; enough of them that most lie where the unpacker checks nothing
// but the distance.
std::vector<tOp> CopiesAfterLiterals(const std::vector<tOp>& copies, std::uint32_t seed,
                                     unsigned first = 4096 + 16) {
    std::mt19937 random(seed);
    std::vector<tOp> ops;
    for (unsigned i = 0; i < first; ++i)
        ops.push_back(Literal(std::uint8_t(random())));
    for (const tOp& c : copies) {
        for (unsigned n = random() % 8 ? random() % 4 : random() % 40; n > 0; --n)
            ops.push_back(Literal(std::uint8_t(random())));
        ops.push_back(c);
    }
    return ops;
}

// Distances that a copy in wider steps could get wrong (closer than the step, or just at it),
// each at lengths on both sides of 8, 16 and 32 and the longest.
TEST(Compression, BackReferencesAtShortDistancesMatchAByteAtATimeCopy) {
    const unsigned distances[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 31, 32, 33, 4096};
    for (const tFormatCase& f : Formats) {
        std::vector<unsigned> lengths = {3, 4, 7, 8, 9, 15, 16, 17, 18};
        if (f.Format != tContainer::MIO0)
            lengths.insert(lengths.end(), {23, 24, 25, 31, 32, 33, 34, 47, 48, 49, 272, 273});
        std::vector<tOp> copies;
        for (unsigned d : distances)
            for (unsigned length : lengths)
                copies.push_back(Copy(d, length));
        // The same again, each of them the last operation of a block that ends with it, and
        // without its last byte: then too long for the declared size.
        const std::vector<tOp> ops = CopiesAfterLiterals(copies, 41);
        tBytes out;
        for (std::size_t end = ops.size(); end > ops.size() - copies.size() * 3; --end) {
            if (ops[end - 1].Distance == 0 && end != ops.size())
                continue;
            SCOPED_TRACE(std::string(ContainerName(f.Format)) + " distance " +
                         std::to_string(ops[end - 1].Distance) + " length " +
                         std::to_string(ops[end - 1].Length) + " ops " + std::to_string(end));
            const std::vector<tOp> head(ops.begin(), ops.begin() + end);
            tBytes block = Write(f.Format, head);
            const tBytes expected = Apply(head);
            const std::optional<tBlock> taken = UnpackAt(block, 0, out);
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->PackedSize, block.size());
            ASSERT_EQ(out, expected);
            if (end != ops.size())
                continue;
            SetBe32(block, 4, std::uint32_t(expected.size() - 1));
            EXPECT_FALSE(UnpackAt(block, 0, out));
        }
    }
}

// Blocks of about 10 KB (past the room the fast paths need), cut at every length near both ends
// and across the rest, and declaring sizes the same way: the unpacker takes exactly those that
// the byte-at-a-time decoder takes, with the same bytes and packed size.
TEST(Compression, CutBlocksAndOtherDeclaredSizesAsTheByteAtATimeDecoder) {
    std::vector<tOp> copies;
    std::mt19937 random(51);
    for (int i = 0; i < 650; ++i)
        copies.push_back(Copy(1 + random() % (i % 3 == 0 ? 20 : 1024), 3 + random() % 16));
    for (unsigned d : {1u, 3u, 7u, 16u, 100u})
        copies.push_back(Copy(d, 273));
    for (const tFormatCase& f : Formats) {
        std::vector<tOp> ops = CopiesAfterLiterals(copies, 52, 1024);
        for (tOp& op : ops)
            op.Length = std::min(op.Length, MaxLength(f.Format));
        const tBytes block = Write(f.Format, ops);
        const tBytes data = Apply(ops);
        tBytes out;
        ASSERT_TRUE(UnpackAt(block, 0, out));
        ASSERT_EQ(out, data);
        auto same = [&](const tBytes& image, const std::string& what) {
            SCOPED_TRACE(std::string(ContainerName(f.Format)) + " " + what);
            const std::optional<tBlock> ours = UnpackAt(image, 0, out);
            const std::optional<tUnpacked> reference = Reference(image);
            ASSERT_EQ(ours.has_value(), reference.has_value());
            if (!ours)
                return;
            EXPECT_EQ(ours->PackedSize, reference->PackedSize);
            ASSERT_EQ(out, reference->Out);
        };
        for (std::size_t n = 0; n <= block.size(); n += n < 2048 || n + 2048 > block.size() ? 1 : 5)
            same(tBytes(block.begin(), block.begin() + n), "cut to " + std::to_string(n));
        tBytes resized = Cat(block, tBytes(8, 0));
        const std::uint32_t unpacked = std::uint32_t(data.size());
        for (std::uint32_t size = 0; size <= unpacked + 1;
             size += size < 300 || size + 300 > unpacked ? 1 : 7) {
            SetBe32(resized, 4, size);
            same(resized, "declaring " + std::to_string(size));
        }
    }
}

} // namespace

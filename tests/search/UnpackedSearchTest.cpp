// The search that unpacks: the words of each block's unpacked bytes in the place of its packed
// ones, checked against the reference loop over the pieces the image was made of.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "reference/Packers.h"
#include "reference/ReferenceScan.h"
#include "support/TestSupport.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

std::string OffsetText(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

// An image made of pieces: plain bytes, or blocks packed from known data.
struct tPiece {
    std::uint64_t Offset = 0;
    tBytes Data; // what the scan reads there: the plain bytes, or a block's unpacked bytes
    std::optional<tContainer> Format;
};

struct tMadeImage {
    tBytes Bytes;
    std::vector<tPiece> Pieces;

    void Plain(tBytes data) {
        Pieces.push_back({Bytes.size(), data, std::nullopt});
        Bytes.insert(Bytes.end(), data.begin(), data.end());
    }
    void Block(tContainer format, tBytes data) {
        const tBytes packed = format == tContainer::Yaz0   ? PackYaz0(data)
                              : format == tContainer::Yay0 ? PackYay0(data)
                                                           : PackMIO0(data);
        Pieces.push_back({Bytes.size(), std::move(data), format});
        Bytes.insert(Bytes.end(), packed.begin(), packed.end());
        // The search resumes at the next word; the padding up to it is plain.
        const std::size_t padding = (4 - Bytes.size() % 4) % 4;
        if (padding)
            Plain(tBytes(padding, 0));
    }
};

// What the search must find: the reference loop over each piece, a block's matches at the
// block's offset with their places within its unpacked bytes.
void ExpectedMatches(const tMadeImage& image, const std::vector<tSymbol>& symbols,
                     tCallMatches& matches, std::vector<tInnerPlace>& places) {
    std::uint32_t block = 0;
    for (const tPiece& p : image.Pieces) {
        for (const tCallMatch m : ReferenceScan(p.Data.data(), p.Data.size(), FormatN64, symbols)) {
            if (p.Format) {
                matches.push_back({p.Offset, m.Symbol(), m.Kind()});
                places.push_back({block, static_cast<std::uint32_t>(m.Offset())});
            } else {
                matches.push_back({p.Offset + m.Offset(), m.Symbol(), m.Kind()});
                places.push_back({});
            }
        }
        block += p.Format ? 1 : 0;
    }
}

// The targets of the J and JAL words in `data`, a few hundred of them.
std::set<std::uint32_t> CallTargets(const tBytes& data) {
    std::set<std::uint32_t> out;
    for (std::size_t at = 0; at + 4 <= data.size(); at += 4) {
        const std::uint32_t w =
            std::uint32_t{data[at]} << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
        if ((w >> 26) == 2 || (w >> 26) == 3)
            out.insert(0x80000000 | (w & 0x03FFFFFF) << 2);
    }
    return out;
}

TEST(UnpackedSearch, SameMatchesAsTheReferenceLoopOverThePiecesInEveryByteOrder) {
    tMadeImage image;
    image.Plain(MakeImage("UNPACKED", 'E', 0x40));
    // Runs longer than a scan block, plain and unpacked; a block whose unpacked size is not a
    // multiple of four; blocks back to back; an empty block; a block that ends the image.
    image.Plain(MipsLikeCode(70000, 1));
    image.Block(tContainer::Yaz0, MipsLikeCode(200000, 2));
    image.Plain(MipsLikeCode(100, 3));
    tBytes odd = MipsLikeCode(1004, 4);
    odd.resize(1001);
    image.Block(tContainer::Yay0, odd);
    image.Block(tContainer::MIO0, MipsLikeCode(5000, 5));
    image.Plain(MipsLikeCode(8, 6));
    image.Block(tContainer::Yaz0, {});
    image.Plain(MipsLikeCode(4000, 7));
    image.Block(tContainer::MIO0, MipsLikeCode(3000, 8));

    std::set<std::uint32_t> targets;
    for (const tPiece& p : image.Pieces) {
        const std::set<std::uint32_t> more = CallTargets(p.Data);
        targets.insert(more.begin(), more.end());
    }
    ASSERT_GT(targets.size(), 100u);

    TTempDir dir;
    for (std::uint8_t order = 1; order <= 4; ++order) {
        SCOPED_TRACE(int{order});
        TAppState state;
        state.LoadRom(dir.Write("image.z64", InFormat(image.Bytes, order)));
        std::vector<std::size_t> rows;
        for (const std::uint32_t t : targets) {
            rows.push_back(state.AddSymbol(OffsetText(t), "F" + std::to_string(t)));
        }
        // The rows' indexes moved as rows were added: search them all, in table order.
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = i;
        const tCallMatches& found = state.FindCalls(rows, tUnpacking::Blocks);

        tCallMatches expected;
        std::vector<tInnerPlace> places;
        ExpectedMatches(image, state.Symbols, expected, places);
        ASSERT_GT(expected.size(), 1000u);
        EXPECT_EQ(found, expected);
        ASSERT_EQ(state.Places.size(), places.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
            EXPECT_EQ(state.Places[i].Block, places[i].Block) << i;
            EXPECT_EQ(state.Places[i].Offset, places[i].Offset) << i;
        }
        std::vector<std::pair<std::uint64_t, tContainer>> blocks, made;
        for (const tBlock& b : state.Blocks)
            blocks.emplace_back(b.Offset, b.Format);
        for (const tPiece& p : image.Pieces)
            if (p.Format)
                made.emplace_back(p.Offset, *p.Format);
        EXPECT_EQ(blocks, made);

        // Reading the stored words again: the reference loop over the file as it is.
        const tCallMatches& stored = state.FindCalls(rows, tUnpacking::None);
        EXPECT_EQ(stored,
                  ReferenceScan(image.Bytes.data(), image.Bytes.size(), FormatN64, state.Symbols));
        EXPECT_TRUE(state.Blocks.empty());
        EXPECT_TRUE(state.Places.empty());
    }
}

TEST(UnpackedSearch, ASegmentAtABlockMapsItsUnpackedBytesOnlyWhileItIsUnpacked) {
    tMadeImage image;
    image.Plain(MakeImage("SEGMENTS", 'E', 0x1000));
    tBytes code(0x100, 0);
    PutWord(code, 0x20, 0x0C000100); // JAL 0x80000400, from the block's second function
    image.Block(tContainer::Yaz0, code);
    TTempDir dir;
    TAppState state;
    state.LoadRom(dir.Write("seg.z64", image.Bytes));
    state.AddSymbol("0x80000400", "Target");
    state.AddSymbol("0x80000410", "Caller");
    state.GivenSegments.push_back({0x1000, 0x80000400, 0x10000});

    ASSERT_EQ(state.FindCalls({0, 1}, tUnpacking::Blocks).size(), 1u);
    const TCrossReference unpacked = state.CrossReference();
    const auto site = unpacked.SiteInBlock(state.Places[0].Block, state.Places[0].Offset);
    EXPECT_EQ(site.Address, 0x80000420u);
    ASSERT_TRUE(site.Caller);
    EXPECT_EQ(site.Caller->Row, 1u);
    EXPECT_EQ(site.Caller->Offset, 0x10u);
    // The block's file bytes are not mapped by the segment given at its offset (only by the
    // default one, at the header's entry point, 0).
    EXPECT_EQ(unpacked.SiteOf(0x1004).Address, 0x4u);

    // After a search of the stored words, the same segment maps the file's bytes again.
    state.FindCalls({0, 1}, tUnpacking::None);
    const TCrossReference stored = state.CrossReference();
    EXPECT_EQ(stored.SiteOf(0x1004).Address, 0x80000404u);
    EXPECT_EQ(stored.SiteInBlock(0, 0x20).Address, std::nullopt);
}

} // namespace

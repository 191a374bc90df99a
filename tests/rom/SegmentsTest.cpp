#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rom/Segments.h"

namespace {

// The segment that maps `offset` by the rule itself: the first given segment holding it, else the
// first fallback one.
const tSegment* FirstHolding(const std::vector<tSegment>& given,
                             const std::vector<tSegment>& fallback, std::uint64_t offset) {
    for (const auto* list : {&given, &fallback})
        for (const tSegment& s : *list)
            if (offset >= s.RomOffset && offset - s.RomOffset < s.Size)
                return &s;
    return nullptr;
}

TEST(Segments, GivenSegmentsCutTheFallbackOne) {
    const tSegment code{0x1000, 0x80000400, 0x7000};
    struct Case {
        const char* Name;
        std::vector<tSegment> Given;
        std::vector<tSegment> Expected;
    };
    const Case cases[] = {
        {"none", {}, {code}},
        {"inside",
         {{0x2000, 0x80400000, 0x100}},
         {{0x1000, 0x80000400, 0x1000}, {0x2000, 0x80400000, 0x100}, {0x2100, 0x80001500, 0x5F00}}},
        {"over the start",
         {{0x800, 0xA0000000, 0x1000}},
         {{0x800, 0xA0000000, 0x1000}, {0x1800, 0x80000C00, 0x6800}}},
        {"over the end",
         {{0x7000, 0x80400000, 0x2000}},
         {{0x1000, 0x80000400, 0x6000}, {0x7000, 0x80400000, 0x2000}}},
        {"over all", {{0, 0x80000000, 0x10000}}, {{0, 0x80000000, 0x10000}}},
        {"beside", {{0x8000, 0x80400000, 0x10}}, {code, {0x8000, 0x80400000, 0x10}}},
        {"empty", {{0x2000, 0x80400000, 0}}, {code}},
        {"two given that overlap: the first keeps its range",
         {{0x2000, 0x80400000, 0x200}, {0x2100, 0x80500000, 0x200}},
         {{0x1000, 0x80000400, 0x1000},
          {0x2000, 0x80400000, 0x200},
          {0x2200, 0x80500100, 0x100},
          {0x2300, 0x80001700, 0x5D00}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSegmentMap map(c.Given, {code});
        EXPECT_EQ(map.Segments(), c.Expected);
    }
}

// Random segments over a small file: every offset maps as the rule says, and each piece knows
// the segment it was cut from.
TEST(Segments, EveryOffsetMapsByTheFirstSegmentThatHoldsIt) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        auto segment = [&] {
            return tSegment{random() % 200, static_cast<std::uint32_t>(random()), random() % 80};
        };
        std::vector<tSegment> given(random() % 4), fallback(random() % 3);
        for (auto& s : given)
            s = segment();
        for (auto& s : fallback)
            s = segment();
        const TSegmentMap map(given, fallback);
        const auto& pieces = map.Segments();
        for (std::size_t i = 1; i < pieces.size(); ++i)
            ASSERT_LE(pieces[i - 1].RomOffset + pieces[i - 1].Size, pieces[i].RomOffset);
        for (std::uint64_t offset = 0; offset < 300; ++offset) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", offset " << offset);
            const tSegment* want = FirstHolding(given, fallback, offset);
            const tSegment* got = map.SegmentOf(offset);
            ASSERT_EQ(got != nullptr, want != nullptr);
            if (!want)
                continue;
            EXPECT_EQ(map.WholeOf(*got), *want);
            // The piece maps the offset as its whole does.
            EXPECT_EQ(static_cast<std::uint32_t>(got->RamAddress + (offset - got->RomOffset)),
                      static_cast<std::uint32_t>(want->RamAddress + (offset - want->RomOffset)));
        }
    }
}

TEST(Segments, EndWhereRamAddressesEnd) {
    // The default segment of a file past 4 GiB, and one given near the top of the address space:
    // the file beyond the last RAM address has no address, rather than a wrapped one.
    const tSegment whole{0x1000, 0x80000400, (std::uint64_t{5} << 30) - 0x1000};
    const TSegmentMap big({}, {whole});
    ASSERT_EQ(big.Segments().size(), 1u);
    EXPECT_EQ(big.Segments()[0].Size, 0x80000000u - 0x400);
    EXPECT_NE(big.SegmentOf(0x1000u + 0x7FFFFBFC), nullptr); // at 0xFFFFFFFC
    EXPECT_EQ(big.SegmentOf(0x1000u + 0x7FFFFC00), nullptr);
    EXPECT_EQ(big.SegmentOf(0xFFFFFFFC), nullptr); // once 0x7FFFF3FC

    const TSegmentMap top({{0x2000, 0xFFFFF000, 0x10000, "top"}}, {{0x1000, 0x80000400, 0x20000}});
    const tSegment* last = top.SegmentOf(0x2FFC);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Name, "top");
    EXPECT_EQ(last->Size, 0x1000u);
    EXPECT_TRUE(last->HoldsAddress(0xFFFFFFFC));
    EXPECT_FALSE(last->HoldsAddress(0));
    // The fallback segment takes the file after it again, at its own addresses.
    const tSegment* after = top.SegmentOf(0x3000);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->RamAddress, 0x80002400u);
}

} // namespace

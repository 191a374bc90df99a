// The overlay rule's cases, and callers that come from the site's own segment.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "search/Callers.h"
#include "search/Overlays.h"

namespace {

// Two overlays at one RAM address and the main code beside them.
const std::vector<tSegment> Segments = {{0x1000, 0x80000400, 0x1000, ".main"},
                                        {0x8000, 0x80400000, 0x100, ".ovl_a"},
                                        {0x9000, 0x80400000, 0x100, ".ovl_b"}};
constexpr std::uint32_t Main = 0, OvlA = 1, OvlB = 2, None = TOverlayRule::NoSegment;

// The table keeps its rows in offset order.
TSortedRowList Table() {
    TSortedRowList table;
    table.Add("0x80000400", "Boot");    // row 0, homed in .main
    table.Add("0x80400000", "EntryA");  // row 1, homed in .ovl_a
    table.Add("0x80400000", "EntryB");  // row 2, homed in .ovl_b
    table.Add("0x80400000", "Unhomed"); // row 3, no home
    table.Add("0x80400040", "Far");     // row 4, homed in .main, outside its range
    return table;
}

} // namespace

TEST(OverlayRule, ACallReachesTheRowsItsSiteCanCall) {
    const TSortedRowList table = Table();
    const TOverlayRule rule(table, {Main, OvlA, OvlB, None, Main}, Segments);
    ASSERT_TRUE(rule.HasHomes());
    struct Case {
        const char* Name;
        std::uint32_t Row, Target, Site;
        bool Reaches;
    };
    const Case cases[] = {
        {"in range: the site's own overlay", 1, 0x80400000, OvlA, true},
        {"in range: another overlay's row", 2, 0x80400000, OvlA, false},
        {"in range: a row without a home", 3, 0x80400000, OvlB, true},
        {"out of range: every overlay that holds the target", 1, 0x80400000, Main, true},
        {"out of range: from outside every segment", 2, 0x80400000, None, true},
        {"out of range: a home that does not hold the target", 4, 0x80400040, Main, false},
        {"a home that does not hold the target, called from outside", 4, 0x80400040, OvlA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(rule.Reaches(c.Row, c.Target, c.Site), c.Reaches);
    }
    // The candidates: the rows a call from each place reaches.
    EXPECT_EQ(rule.Candidates(0x80400000, OvlA), 2u); // EntryA and Unhomed
    EXPECT_EQ(rule.Candidates(0x80400000, Main), 3u); // both entries and Unhomed
    EXPECT_EQ(rule.Candidates(0x80400000, None), 3u);
    EXPECT_EQ(rule.Candidates(0x80000400, Main), 1u);
    EXPECT_EQ(rule.Candidates(0x80001234, Main), 0u);
}

TEST(OverlayRule, WithoutHomesEveryRowAtATargetIsACandidate) {
    const TSortedRowList table = Table();
    const TOverlayRule rule(table, {}, Segments);
    EXPECT_FALSE(rule.HasHomes());
    EXPECT_TRUE(rule.Reaches(2, 0x80400000, OvlA));
    EXPECT_EQ(rule.Candidates(0x80400000, OvlA), 3u);
}

// Looked up from a cursor, targets in any order find the group that a lookup of each alone finds.
TEST(OverlayRule, AGroupLookedUpFromACursorIsTheGroupOfItsTarget) {
    TSortedRowList table;
    for (std::uint32_t i = 0; i < 40; ++i)
        for (std::uint32_t k = 0; k <= i % 3; ++k) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", 0x80000400 + 0x40 * i);
            table.Add(text, "F" + std::to_string(i) + "_" + std::to_string(k));
        }
    const TOverlayRule rule(table, {}, Segments);
    const std::uint32_t targets[] = {
        0x80000000, 0x80000400, 0x80000400, 0x80000404, 0x80000440, 0x80000480, // ascending
        0x80000900, 0x80000A00, 0x80000A40, // skips more than a few groups
        0x80000440, 0x80000400, 0x7FFFFFFC, // back
        0x80000DC0, 0x80000E00, 0xFFFFFFFC, 0x80000400, 0xFFFFFFFC, 0xFFFFFFFC}; // past the end
    std::size_t cursor = 0;
    for (const std::uint32_t target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(rule.GroupOf(target, cursor), rule.GroupOf(target));
    }
    EXPECT_NE(rule.GroupOf(0x80000A40), TOverlayRule::NoGroup);
    EXPECT_EQ(rule.GroupOf(0x80000E00), TOverlayRule::NoGroup);
}

TEST(OverlayRule, CallersComeFromTheSitesOwnSegmentAndEndAtAKnownSize) {
    TSortedRowList table;
    table.Add("0x80400000", "EntryA"); // row 0, .ovl_a, 0x20 bytes
    table.Add("0x80400000", "EntryB"); // row 1, .ovl_b, size unknown
    table.Add("0x80400010", "Helper"); // row 2, no home, 8 bytes
    const TOverlayRule rule(table, {OvlA, OvlB, None}, Segments);
    const std::vector<std::uint32_t> sizes = {0x20, 0, 8};
    const TCallerIndex callers(table, &rule, &sizes);
    struct Case {
        const char* Name;
        std::uint32_t Address, Segment;
        std::optional<std::size_t> Row;
    };
    const Case cases[] = {
        {"overlay A's own function", 0x80400004, OvlA, 0},
        {"overlay B's own function", 0x80400004, OvlB, 1},
        {"a row without a home lies nearer", 0x80400014, OvlA, 2},
        {"past the end of a function of known size", 0x80400018, OvlA, std::nullopt},
        {"past a function of unknown size", 0x80400008, OvlB, 1},
        {"the nearest row ends before the site", 0x80400080, OvlB, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto caller = callers.CallerOf(c.Address, Segments[c.Segment], c.Segment);
        ASSERT_EQ(caller.has_value(), c.Row.has_value());
        if (caller) {
            EXPECT_EQ(caller->Row, *c.Row);
        }
    }
}

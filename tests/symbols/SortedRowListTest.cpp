#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference/Captions.h"
#include "support/TestSupport.h"
#include "symbols/CaptionCollator.h"
#include "symbols/SortedRowList.h"

namespace {

std::vector<std::string> Captions(const TSortedRowList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.Count(); ++i)
        out.push_back(list[i].Caption);
    return out;
}

TEST(SortedRowList, CollationOrder) {
    // Each list is in ascending order; they are added in reverse.
    const std::vector<std::vector<std::string>> orders = {
        {"idle", "Idle", "InitGame"},
        {"$80001000", "0X80000400", "0x80246000"},
        {"_start", "0main", "main"},         // punctuation, digits, letters
        {"a", "A", "b", "B"},                // case only breaks ties
        {"", "a", "aa"},                     // prefixes first
        {"abc", "abC", "aBc", "Abc", "ABC"}, // lower case first, position by position
        {"func", "func\xE9", "funcz"},       // Latin-1 letters sort with their base letter
        {"abcdefghij", "abcdefghiJ", "abcdefghijAA", "abcdefghijz"}, // past ten characters
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.back());
        TSortedRowList list;
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            list.Add(*it, "");
        EXPECT_EQ(Captions(list), order);
    }
}

TEST(SortedRowList, EqualCaptionsKeepTheOrderTheyWereAddedIn) {
    TSortedRowList list;
    list.Add("Step", "0x00000010");
    list.Add("Mix", "0x00000020");
    list.Add("Step", "0x00000008");
    AppendRows(list, {{"Step", "0x00000004"}, {"Mix", "0x00000001"}});
    EXPECT_EQ(RowPairs(list),
              (std::vector<std::pair<std::string, std::string>>{{"Mix", "0x00000020"},
                                                                {"Mix", "0x00000001"},
                                                                {"Step", "0x00000010"},
                                                                {"Step", "0x00000008"},
                                                                {"Step", "0x00000004"}}));
}

// The address of an offset text ("0x" and eight upper-case hexadecimal digits).
std::optional<std::uint32_t> OffsetAddress(const std::string& caption) {
    if (caption.size() != 10 || caption.compare(0, 2, "0x") != 0 ||
        caption.find_first_not_of("0123456789ABCDEF", 2) != std::string::npos)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(caption.substr(2), nullptr, 16));
}

// Rows staged in a batch, each caption staged once at its first row (as the results are).
void AppendSharingCaptions(TSortedRowList& list, const std::vector<tRow>& rows) {
    std::map<std::string, std::uint32_t> ids;
    for (const tRow& r : rows) {
        const auto [at, added] = ids.try_emplace(r.Caption, 0);
        if (added)
            at->second = list.StageCaption(r.Caption);
        list.Stage(at->second, r.Detail);
    }
    list.Commit();
}

// Every way of staging many rows gives the order of adding them one by one, for the kinds of
// caption that take different ways through the sort: few or many, plain (offset texts, long
// names sharing their first ten characters, in order already) or not, each row with its own
// caption, captions shared by many rows, or captions staged before their rows or of no row.
TEST(SortedRowList, AppendGivesTheOrderOfAddingOneByOne) {
    std::mt19937 random(42);
    const auto hex = [&] {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X",
                      static_cast<unsigned>(0x80000400u + 4u * (random() % 5000)));
        return std::string(text);
    };
    const std::string plain = "_0123456789abcxyzABCXYZ";
    const auto name = [&] {
        std::string s = random() % 2 ? "osViSetMod" : "__osContRa"; // ten characters shared
        s.resize(random() % 14, 'a');
        for (std::size_t i = s.size() / 2; i < s.size(); ++i)
            s[i] = plain[random() % plain.size()];
        return s;
    };
    const std::vector<std::string> mixed = {"a",    "A",    "b", "_x",  "0x1",   "0X1",       "$1",
                                            "Main", "main", "",  "a,b", "z\xFF", "0x80001000"};
    struct tCase {
        const char* Name;
        std::size_t Batch;
        std::function<std::string(std::size_t)> Caption;
    };
    const tCase cases[] = {
        {"a few, some not plain", 50, [&](std::size_t) { return mixed[random() % mixed.size()]; }},
        {"offset texts", 700, [&](std::size_t) { return hex(); }},
        {"long names", 700, [&](std::size_t) { return name(); }},
        {"offset texts in order", 700,
         [&](std::size_t i) {
             char text[16];
             std::snprintf(text, sizeof text, "0x%08zX", 0x80000000 + 8 * i);
             return std::string(text);
         }},
        {"offset texts and one that is not plain", 700,
         [&](std::size_t i) { return i == 350 ? std::string("$80000400") : hex(); }},
        {"offset texts and plain captions of nearly their shape", 700,
         [&](std::size_t i) {
             std::string s = hex();
             if (i % 50 == 49)
                 s[2 + random() % 8] = "a:@G"[random() % 4];
             return s;
         }},
        {"few names, many rows each", 700,
         [&](std::size_t) { return "func_" + std::to_string(random() % 40); }},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSortedRowList oneByOne, ownCaptions, sharedCaptions, captionsFirst, captionAfter,
            byAddress;
        for (int batch = 0; batch < 3; ++batch) {
            std::vector<tRow> rows;
            for (std::size_t i = 0; i < c.Batch; ++i)
                rows.push_back({c.Caption(i), std::to_string(batch * 10000 + i)});
            for (const tRow& r : rows)
                oneByOne.Add(r.Caption, r.Detail);
            AppendRows(ownCaptions, rows);
            AppendSharingCaptions(sharedCaptions, rows);
            // Every caption staged before the rows, in reverse, and one that no row has.
            std::vector<std::uint32_t> ids(rows.size());
            for (std::size_t i = rows.size(); i-- > 0;)
                ids[i] = captionsFirst.StageCaption(rows[i].Caption);
            captionsFirst.StageCaption("unused");
            for (std::size_t i = 0; i < rows.size(); ++i)
                captionsFirst.Stage(ids[i], rows[i].Detail);
            captionsFirst.Commit();
            // Each row with its own caption, then a caption that no row has.
            for (const tRow& r : rows)
                captionAfter.Stage(captionAfter.StageCaption(r.Caption), r.Detail);
            captionAfter.StageCaption("unused");
            captionAfter.Commit();
            // Offset texts given by their address.
            for (const tRow& r : rows) {
                if (const auto address = OffsetAddress(r.Caption))
                    byAddress.Stage(TCaptionCollator::tOffsetOf{*address}, r.Detail);
                else
                    byAddress.Stage(r.Caption, r.Detail);
            }
            byAddress.Commit();
        }
        const auto expected = RowPairs(oneByOne);
        EXPECT_EQ(RowPairs(ownCaptions), expected);
        EXPECT_EQ(RowPairs(sharedCaptions), expected);
        EXPECT_EQ(RowPairs(captionsFirst), expected);
        EXPECT_EQ(RowPairs(captionAfter), expected);
        EXPECT_EQ(RowPairs(byAddress), expected);
    }
}

TEST(SortedRowList, StagedRowsNameCaptionsStagedSinceTheLastCommit) {
    TSortedRowList list;
    const std::uint32_t old = list.StageCaption("old");
    list.Stage(old, "1");
    list.Commit();
    EXPECT_THROW(list.Stage(old, "2"), std::out_of_range);
    EXPECT_THROW(list.Stage(old + 1, "2"), std::out_of_range);
    // Staged rows wait for Commit, which any other change makes first.
    list.Stage(list.StageCaption("b"), "3");
    EXPECT_EQ(list.Count(), 1u);
    list.Add("a", "4");
    EXPECT_EQ(RowPairs(list), (std::vector<std::pair<std::string, std::string>>{
                                  {"a", "4"}, {"b", "3"}, {"old", "1"}}));
    // A caption of no row makes none.
    list.StageCaption("lost");
    list.Commit();
    EXPECT_EQ(list.Count(), 3u);
}

// Each row keeps the tag it was staged with (0 when added by Add) through later appends,
// removals, renames and the compaction that many removals bring.
TEST(SortedRowList, TagsFollowTheirRows) {
    TSortedRowList list;
    // The detail says which tag the row must have.
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (std::size_t i = 0; i < list.Count(); ++i)
            ASSERT_EQ(std::to_string(list.Tag(i)), list[i].Detail) << i;
    };
    list.Add("m", "0");
    check("an untagged row");
    std::uint32_t next = 1;
    std::mt19937 random(3);
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<std::uint32_t> ids;
        for (int n = 0; n < 5; ++n)
            ids.push_back(list.StageCaption("n" + std::to_string((batch * 5 + n) % 7)));
        for (int i = 0; i < 1000; ++i, ++next)
            list.Stage(ids[random() % ids.size()], std::to_string(next), next);
        list.Add("a", "0");
        check("appended");
    }
    for (int i = 0; i < 300; ++i)
        list.SetCaption(random() % list.Count(), "r" + std::to_string(i % 11));
    check("renamed");
    while (list.Count() > 20)
        list.Remove(random() % list.Count());
    check("removed and compacted");
    list.Stage(list.StageCaption("z"), "7", 7);
    list.Add("a", "0");
    check("appended after compaction");
}

// Emptying a list after millions of rows gives their room back; room for a list of ordinary
// size stays for the next rows.
TEST(SortedRowList, ClearGivesBackRoomFarBeyondWhatTheListHolds) {
    TSortedRowList list;
    const auto fill = [&](std::size_t count) {
        std::vector<std::uint32_t> names;
        for (int n = 0; n < 100; ++n)
            names.push_back(list.StageCaption("func_" + std::to_string(n)));
        for (std::size_t i = 0; i < count; ++i)
            list.Stage(names[i % names.size()], "0x00001000", static_cast<std::uint32_t>(i));
        list.Commit();
    };
    fill(2'000'000);
    const std::size_t full = list.CapacityBytes();
    list.Clear();
    fill(10);
    EXPECT_LT(list.CapacityBytes(), full / 1000);
    EXPECT_LT(list.CapacityBytes(), std::size_t{64} << 10);

    list.Clear();
    fill(100'000);
    const std::size_t ordinary = list.CapacityBytes();
    list.Clear();
    EXPECT_EQ(list.CapacityBytes(), ordinary);

    // The same after removals compact the list.
    list.Clear();
    fill(2'000'000);
    while (list.Count() > 10)
        list.Remove(list.Count() - 1);
    EXPECT_LT(list.CapacityBytes(), full / 4);
}

// A list whose rows are removed and renamed many times drops the captions and details that no
// row uses any more, and keeps the rows it has.
TEST(SortedRowList, ManyRemovalsAndRenamesKeepTheRows) {
    TSortedRowList list;
    std::vector<tRow> rows;
    for (int i = 0; i < 3000; ++i)
        rows.push_back({"r" + std::to_string(i), "d" + std::to_string(i)});
    AppendRows(list, rows);
    auto expected = RowPairs(list);
    for (int i = 0; i < 2990; ++i) {
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(list.Count() / 2));
        list.Remove(list.Count() / 2);
    }
    for (int i = 0; i < 5000; ++i)
        list.SetCaption(static_cast<std::size_t>(i) % list.Count(), "n" + std::to_string(i % 7));
    ASSERT_EQ(list.Count(), 10u);
    std::vector<std::string> details, kept;
    for (std::size_t i = 0; i < list.Count(); ++i) {
        details.push_back(list[i].Detail);
        kept.push_back(expected[i].second);
        EXPECT_EQ(list[i].Caption[0], 'n');
        if (i > 0) {
            EXPECT_LE(CompareCaptions(TCaptionCollator(), list[i - 1].Caption, list[i].Caption), 0);
        }
    }
    std::sort(details.begin(), details.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(details, kept);
}

// The values read in the pools' order land on their rows, with captions shared by several rows
// and the texts that removed and renamed rows left behind in the pools.
TEST(SortedRowList, ValuesByRowAreThoseOfEachRowsTexts) {
    TSortedRowList list;
    const std::uint32_t shared = list.StageCaption("0x80000400");
    for (int i = 0; i < 50; ++i) {
        if (i % 5 == 0)
            list.Stage(shared, "s" + std::to_string(i));
        else
            list.Stage("0x8" + std::to_string(1000000 + i * 7919 % 50), "d" + std::to_string(i));
    }
    list.Commit();
    for (int i = 0; i < 10; ++i)
        list.Remove(static_cast<std::size_t>(i * 3) % list.Count());
    for (int i = 0; i < 10; ++i)
        list.SetCaption(static_cast<std::size_t>(i * 7) % list.Count(), "n" + std::to_string(i));
    list.Add("0x80000400", "added");
    const std::vector<std::string> captions =
        list.CaptionValues([](const TCaptionCollator::tCaption& c) { return c.Text; });
    const std::vector<std::string> details =
        list.DetailValues([](const std::string& t) { return t; });
    ASSERT_EQ(captions.size(), list.Count());
    ASSERT_EQ(details.size(), list.Count());
    for (std::size_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(captions[i], list[i].Caption) << i;
        EXPECT_EQ(details[i], list[i].Detail) << i;
    }
}

TEST(SortedRowList, SetCaptionSortsAgainAndRemoveTakesOneRow) {
    TSortedRowList list;
    AppendRows(list, {{"b", "1"}, {"c", "2"}, {"d", "3"}});
    EXPECT_EQ(list.SetCaption(2, "a"), 0u);
    EXPECT_EQ(RowPairs(list), (std::vector<std::pair<std::string, std::string>>{
                                  {"a", "3"}, {"b", "1"}, {"c", "2"}}));
    list.Remove(1);
    EXPECT_EQ(Captions(list), (std::vector<std::string>{"a", "c"}));
    EXPECT_THROW(list.Remove(2), std::out_of_range);
    list.Clear();
    EXPECT_TRUE(list.Empty());
}

} // namespace

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ucol.h>

#include "support/TestSupport.h"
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

TEST(SortedRowList, OnlyIdenticalCaptionsCompareEqual) {
    TCaptionCollator collator;
    const std::vector<std::pair<std::string, std::string>> distinct = {{"a", "A"},
                                                                       {"a\x01", "a"},
                                                                       {"a-b", "ab"},
                                                                       {"a b", "ab"},
                                                                       {std::string("a\0", 2), "a"},
                                                                       {"\xC5", "A\xB0"}};
    for (const auto& [a, b] : distinct) {
        SCOPED_TRACE(a + " / " + b);
        EXPECT_NE(collator.Compare(a, b), 0);
        EXPECT_EQ(collator.Compare(a, b), -collator.Compare(b, a));
    }
    EXPECT_EQ(collator.Compare("Same", "Same"), 0);
}

// Captions of ASCII letters, digits, space and common punctuation are ordered without ICU; the
// order must be ICU's own, also against captions that go through ICU.
TEST(SortedRowList, PlainCaptionsAreOrderedAsIcuOrdersThem) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* icu = ucol_open("", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    ucol_setStrength(icu, UCOL_TERTIARY);
    auto icuCompare = [&](const std::string& a, const std::string& b) {
        std::u16string ua(a.begin(), a.end()), ub(b.begin(), b.end());
        for (auto* u : {&ua, &ub})
            for (auto& c : *u)
                c = static_cast<char16_t>(static_cast<unsigned char>(c));
        const int r =
            ucol_strcoll(icu, reinterpret_cast<const UChar*>(ua.data()), int32_t(ua.size()),
                         reinterpret_cast<const UChar*>(ub.data()), int32_t(ub.size()));
        return r != 0 ? r : (a < b ? -1 : (b < a ? 1 : 0));
    };
    std::mt19937 random(1);
    const std::string plain = " _-,;:!?.'()[]@*/\\&#%+<=>~$0123456789abcdefxyzABCDEFXYZ";
    const std::string other = "`^|{}\"\x7F\xE9\x01\t";
    auto make = [&](bool withOther) {
        std::string s(random() % 24, ' ');
        for (char& c : s)
            c = plain[random() % plain.size()];
        if (withOther && !s.empty())
            s[random() % s.size()] = other[random() % other.size()];
        return s;
    };
    TCaptionCollator collator;
    for (int i = 0; i < 50000; ++i) {
        const std::string a = make(i % 5 == 0), b = (i % 3 == 0)
                                                        ? a.substr(0, a.size() / 2) + make(false)
                                                        : make(i % 7 == 0);
        const int expected = icuCompare(a, b);
        ASSERT_EQ(collator.Compare(a, b) < 0, expected < 0) << a << " / " << b;
        ASSERT_EQ(collator.Compare(a, b) == 0, expected == 0) << a << " / " << b;
    }
    // Every caption of one or two plain characters, in both orders.
    std::vector<std::string> all;
    for (const char a : plain) {
        all.emplace_back(1, a);
        for (const char b : plain)
            all.push_back({a, b});
    }
    std::vector<std::string> ours = all, icus = all;
    std::stable_sort(ours.begin(), ours.end(), [&](const std::string& a, const std::string& b) {
        return collator.Compare(a, b) < 0;
    });
    std::stable_sort(icus.begin(), icus.end(), [&](const std::string& a, const std::string& b) {
        return icuCompare(a, b) < 0;
    });
    EXPECT_EQ(ours, icus);
    ucol_close(icu);
}

TEST(SortedRowList, EqualCaptionsKeepTheOrderTheyWereAddedIn) {
    TSortedRowList list;
    list.Add("Step", "0x00000010");
    list.Add("Mix", "0x00000020");
    list.Add("Step", "0x00000008");
    list.Append({{"Step", "0x00000004"}, {"Mix", "0x00000001"}});
    EXPECT_EQ(RowPairs(list),
              (std::vector<std::pair<std::string, std::string>>{{"Mix", "0x00000020"},
                                                                {"Mix", "0x00000001"},
                                                                {"Step", "0x00000010"},
                                                                {"Step", "0x00000008"},
                                                                {"Step", "0x00000004"}}));
}

// Every way of adding many rows at once gives the order of adding them one by one, for the
// kinds of caption that take different ways through the sort: few or many, plain (offset texts,
// long names sharing their first ten characters, in order already) or not, each row with its
// own caption or many rows sharing few.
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
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSortedRowList oneByOne, appended, staged, shared;
        for (int batch = 0; batch < 3; ++batch) {
            std::vector<tRow> rows;
            for (std::size_t i = 0; i < c.Batch; ++i)
                rows.push_back({c.Caption(i), std::to_string(batch * 10000 + i)});
            for (const tRow& r : rows)
                oneByOne.Add(r.Caption, r.Detail);
            appended.Append(rows);
            for (const tRow& r : rows)
                staged.Stage(r.Caption, r.Detail);
            staged.Commit();
            // Captions given once, many rows each.
            std::vector<std::string_view> captions;
            for (const tRow& r : rows)
                captions.push_back(r.Caption);
            shared.Append(
                captions, rows.size(), [](std::size_t i) { return i; },
                [&](std::size_t i) { return rows[i].Detail; });
        }
        const auto expected = RowPairs(oneByOne);
        EXPECT_EQ(RowPairs(appended), expected);
        EXPECT_EQ(RowPairs(staged), expected);
        EXPECT_EQ(RowPairs(shared), expected);
    }
}

// A list whose rows are removed and renamed many times drops the captions and details that no
// row uses any more, and keeps the rows it has.
TEST(SortedRowList, ManyRemovalsAndRenamesKeepTheRows) {
    TSortedRowList list;
    std::vector<tRow> rows;
    for (int i = 0; i < 3000; ++i)
        rows.push_back({"r" + std::to_string(i), "d" + std::to_string(i)});
    list.Append(rows);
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
            EXPECT_LE(TCaptionCollator().Compare(list[i - 1].Caption, list[i].Caption), 0);
        }
    }
    std::sort(details.begin(), details.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(details, kept);
}

TEST(SortedRowList, SetCaptionSortsAgainAndRemoveTakesOneRow) {
    TSortedRowList list;
    list.Append({{"b", "1"}, {"c", "2"}, {"d", "3"}});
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

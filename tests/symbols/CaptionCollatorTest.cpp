#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ucol.h>

#include "symbols/CaptionCollator.h"

namespace {

TEST(CaptionCollator, OnlyIdenticalCaptionsCompareEqual) {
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
TEST(CaptionCollator, PlainCaptionsAreOrderedAsIcuOrdersThem) {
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

} // namespace

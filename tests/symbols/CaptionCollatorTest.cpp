/*
 * Holds the caption collator to ICU's order, which TIcuOrder computes independently with a byte
 * comparison for ties. The first test checks that distinct captions do not compare equal; the
 * other two compare the collator with ICU over random pairs and then over whole sorted lists, once
 * for plain captions and once for offset texts. The random generators have fixed seeds, so a
 * failing pair comes up again on the next run.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ucol.h>

#include "reference/Captions.h"
#include "symbols/CaptionCollator.h"

namespace {

// The pairs differ in case, a control character, punctuation, a space, a trailing null or a
// Latin-1 letter, differences that a collation may rank as slight or ignore. Swapping the
// arguments must give the exact negative, not merely the other sign.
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
        EXPECT_NE(CompareCaptions(collator, a, b), 0);
        EXPECT_EQ(CompareCaptions(collator, a, b), -CompareCaptions(collator, b, a));
    }
    EXPECT_EQ(CompareCaptions(collator, "Same", "Same"), 0);
}

// ICU's root collation at tertiary strength, then the bytes: the order the collator must give.
class TIcuOrder {
public:
    TIcuOrder() {
        UErrorCode status = U_ZERO_ERROR;
        icu_ = ucol_open("", &status);
        EXPECT_TRUE(U_SUCCESS(status));
        // Tertiary strength tells accents and case apart but still gives 0 for texts that differ
        // in ignorable characters alone; the byte comparison in Compare settles those.
        ucol_setStrength(icu_, UCOL_TERTIARY);
    }
    ~TIcuOrder() { ucol_close(icu_); }
    TIcuOrder(const TIcuOrder&) = delete;
    TIcuOrder& operator=(const TIcuOrder&) = delete;

    int Compare(const std::string& a, const std::string& b) const {
        // Captions are taken as Latin-1, one UTF-16 unit for a byte. Where char is signed, the
        // constructor widens 0xE9 to 0xFFE9; the pass through unsigned char brings it back to
        // 0x00E9.
        std::u16string ua(a.begin(), a.end()), ub(b.begin(), b.end());
        for (auto* u : {&ua, &ub})
            for (auto& c : *u)
                c = static_cast<char16_t>(static_cast<unsigned char>(c));
        const int r =
            ucol_strcoll(icu_, reinterpret_cast<const UChar*>(ua.data()), int32_t(ua.size()),
                         reinterpret_cast<const UChar*>(ub.data()), int32_t(ub.size()));
        // For "a\x01" and "a" ICU finds no difference, so the bytes decide and the longer text
        // comes second, giving 1. The result is 0 just for identical texts.
        return r != 0 ? r : (a < b ? -1 : (b < a ? 1 : 0));
    }

private:
    UCollator* icu_ = nullptr;
};

// Captions of ASCII letters, digits, space and common punctuation are ordered without ICU; the
// order must be ICU's own, also against captions that go through ICU.
TEST(CaptionCollator, PlainCaptionsAreOrderedAsIcuOrdersThem) {
    const TIcuOrder icu;
    auto icuCompare = [&](const std::string& a, const std::string& b) { return icu.Compare(a, b); };
    std::mt19937 random(1);
    const std::string plain = " _-,;:!?.'()[]@*/\\&#%+<=>~$0123456789abcdefxyzABCDEFXYZ";
    const std::string other = "`^|{}\"\x7F\xE9\x01\t";
    // Makes 0 to 23 random plain characters. With `withOther`, one of them is replaced by a
    // character outside the plain set; an empty text stays empty.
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
        // Every third b begins with the first half of a, so that the comparison has to go past a
        // common beginning. The other pairs mostly differ early.
        const std::string a = make(i % 5 == 0), b = (i % 3 == 0)
                                                        ? a.substr(0, a.size() / 2) + make(false)
                                                        : make(i % 7 == 0);
        const int expected = icuCompare(a, b);
        // Signs are compared, not values, as the two sides need not return the same magnitude.
        ASSERT_EQ(CompareCaptions(collator, a, b) < 0, expected < 0) << a << " / " << b;
        ASSERT_EQ(CompareCaptions(collator, a, b) == 0, expected == 0) << a << " / " << b;
    }
    // Every caption of one or two plain characters, in both orders.
    std::vector<std::string> all;
    // The 55 plain characters give 55 + 55 * 55 = 3080 captions.
    for (const char a : plain) {
        all.emplace_back(1, a);
        for (const char b : plain)
            all.push_back({a, b});
    }
    // The captions are distinct, so a strict order leaves one possible result for both sorts, and
    // a pair ranked differently shows up as unequal lists.
    std::vector<std::string> ours = all, icus = all;
    std::stable_sort(ours.begin(), ours.end(), [&](const std::string& a, const std::string& b) {
        return CompareCaptions(collator, a, b) < 0;
    });
    std::stable_sort(icus.begin(), icus.end(), [&](const std::string& a, const std::string& b) {
        return icuCompare(a, b) < 0;
    });
    EXPECT_EQ(ours, icus);
}

// Offset texts ("0x" and eight upper-case hexadecimal digits) are ordered by their address; that
// must be ICU's order, among themselves and against captions that only nearly have their shape.
TEST(CaptionCollator, OffsetTextsAreOrderedAsIcuOrdersThem) {
    const TIcuOrder icu;
    const auto offset = [](std::uint32_t address) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", address);
        return std::string(text);
    };
    std::vector<std::string> captions;
    // These lie at the edges where a shortcut could go wrong: between the digit 9 and the letter
    // A, and between 0x7FFFFFFF and 0x80000000, which a signed comparison would put in the wrong
    // order.
    for (const std::uint32_t a : {0x00000000u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x00000009u,
                                  0x0000000Au, 0x0000000Fu, 0x00000010u, 0x99999999u, 0xAAAAAAAAu,
                                  0x9FFFFFFFu, 0xA0000000u, 0x80000400u, 0x80000401u})
        captions.push_back(offset(a));
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        // Addresses near one another as well as far apart, and some twice.
        const std::uint32_t a = i % 3 == 0 ? static_cast<std::uint32_t>(random())
                                           : 0x80000000u + 4u * (random() % 4096);
        captions.push_back(offset(a));
    }
    // Nearly offset texts: another case, length or character just outside the digits' ranges.
    for (const char* near :
         {"0x8000040a", "0X80000400", "0x800004000", "0x8000040", "0x8000040G",
          "0x8000040:", "0x8000040@", "0x8000040/", "0x8000040`", "0x8000040g", "0x 8000040",
          "0x8000040\xC1", "1x80000400", "0y80000400", "0x", "0x80000400 "})
        captions.push_back(near);
    // Made from the address, an offset text has the keys of the same text.
    for (std::size_t i = 0; i < captions.size(); ++i) {
        // The nearly offset texts leave Offset unset and are skipped. For the others, the caption
        // is built again from the address found in the text, and text, Head and flags must agree.
        const TCaptionCollator::tCaption text(captions[i]);
        if (!text.Offset)
            continue;
        const TCaptionCollator::tCaption made(TCaptionCollator::tOffsetOf{text.Address});
        ASSERT_EQ(made.Text, text.Text);
        ASSERT_EQ(made.Head, text.Head) << text.Text;
        ASSERT_TRUE(made.Plain && made.Offset);
    }
    TCaptionCollator collator;
    for (int i = 0; i < 20000; ++i) {
        const std::string& a = captions[random() % captions.size()];
        const std::string& b = captions[random() % captions.size()];
        // Pairs are drawn from the mixed list, so an offset text also meets the near ones, where
        // one side may have a shortcut and the other not.
        const int expected = icu.Compare(a, b);
        ASSERT_EQ(CompareCaptions(collator, a, b) < 0, expected < 0) << a << " / " << b;
        ASSERT_EQ(CompareCaptions(collator, a, b) == 0, expected == 0) << a << " / " << b;
    }
    // Repeated addresses do no harm here: equal texts cannot be told apart, so their order within
    // the lists does not matter.
    std::vector<std::string> ours = captions, icus = captions;
    std::stable_sort(ours.begin(), ours.end(), [&](const std::string& a, const std::string& b) {
        return CompareCaptions(collator, a, b) < 0;
    });
    std::stable_sort(icus.begin(), icus.end(), [&](const std::string& a, const std::string& b) {
        return icu.Compare(a, b) < 0;
    });
    EXPECT_EQ(ours, icus);
}

} // namespace

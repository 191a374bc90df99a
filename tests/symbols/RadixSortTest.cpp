#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "symbols/RadixSort.h"

namespace {

// The sort against std::stable_sort, for keys that take its different ways: none or one item,
// all keys equal (nothing moves), in order already, reversed, differing only in their lowest or
// highest bit, in a narrow band of middle bits (passes skipped), over all 64 bits, and many
// equal keys among others (which must keep their order).
TEST(RadixSort, SortsAsAStableSortByKey) {
    std::mt19937_64 random(5);
    struct tCase {
        const char* Name;
        std::vector<std::uint64_t> Keys;
    };
    const auto make = [&](std::size_t n, auto key) {
        std::vector<std::uint64_t> keys(n);
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = key(i);
        return keys;
    };
    const tCase cases[] = {
        {"no items", {}},
        {"one item", {42}},
        {"all equal", make(3000, [](std::size_t) { return 0x123456789ULL; })},
        {"in order", make(3000, [](std::size_t i) { return 7 * i; })},
        {"reversed", make(3000, [](std::size_t i) { return ~std::uint64_t{0} - i; })},
        {"lowest bit", make(3000, [&](std::size_t) { return 0xF0ULL | (random() & 1); })},
        {"highest bit", make(3000, [&](std::size_t) { return (random() & 1) << 63 | 5; })},
        {"middle bits",
         make(3000, [&](std::size_t) { return 0xAB00000000000CDULL | (random() & 0xFFF) << 20; })},
        {"all 64 bits", make(5000, [&](std::size_t) { return random(); })},
        {"many equals", make(5000, [&](std::size_t) { return random() % 5 * 0x100000001ULL; })},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<tRadixItem> items(c.Keys.size()), spare(c.Keys.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i] = {c.Keys[i], static_cast<std::uint32_t>(i)};
        std::vector<tRadixItem> expected = items;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const tRadixItem& a, const tRadixItem& b) { return a.Key < b.Key; });
        RadixSort(items, spare);
        ASSERT_EQ(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(items[i].Key, expected[i].Key) << i;
            ASSERT_EQ(items[i].Position, expected[i].Position) << i;
        }
        // The same as words: the key's top 40 bits above a 24-bit position, which rides along.
        std::vector<std::uint64_t> words(c.Keys.size()), spareWords(c.Keys.size());
        for (std::size_t i = 0; i < words.size(); ++i)
            words[i] = (c.Keys[i] >> 24) << 24 | i;
        std::vector<std::uint64_t> expectedWords = words;
        std::stable_sort(expectedWords.begin(), expectedWords.end(),
                         [](std::uint64_t a, std::uint64_t b) { return a >> 24 < b >> 24; });
        RadixSort(std::span(words), std::span(spareWords), 24);
        EXPECT_EQ(words, expectedWords);
    }
}

TEST(RadixSort, RefusesTooLittleSpareRoom) {
    std::vector<tRadixItem> items = {{2, 0}, {1, 1}}, spare(1);
    EXPECT_THROW(RadixSort(items, spare), std::invalid_argument);
    std::vector<std::uint64_t> words = {2, 1}, spareWords(1);
    EXPECT_THROW(RadixSort(std::span(words), std::span(spareWords), 0), std::invalid_argument);
}

} // namespace

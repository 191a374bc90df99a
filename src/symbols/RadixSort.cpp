#include "symbols/RadixSort.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

void RadixSort(std::span<tRadixItem> items, std::span<tRadixItem> spare) {
    const std::size_t n = items.size();
    if (spare.size() < n)
        throw std::invalid_argument("RadixSort: the spare room is shorter than the items");
    if (n > UINT32_MAX)
        throw std::length_error("RadixSort: too many items");
    const auto byKey = [](const tRadixItem& a, const tRadixItem& b) { return a.Key < b.Key; };
    // Symbol files saved by this program, and most that scripts write, are in order already.
    if (std::is_sorted(items.begin(), items.end(), byKey))
        return;
    // Least significant digit first, 11 bits a pass, over the bits in which the keys differ only.
    std::uint64_t differ = 0;
    for (const tRadixItem& item : items)
        differ |= item.Key ^ items[0].Key;
    const int low = std::countr_zero(differ);
    const int bits = 64 - std::countl_zero(differ) - low;
    constexpr int DigitBits = 11;
    constexpr std::size_t Buckets = std::size_t{1} << DigitBits;
    const int passes = (bits + DigitBits - 1) / DigitBits;
    const auto digit = [low](std::uint64_t key, int pass) {
        return static_cast<std::size_t>(key >> (low + pass * DigitBits)) & (Buckets - 1);
    };
    // The counts of every pass from one reading of the items.
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(passes) * Buckets, 0);
    for (const tRadixItem& item : items)
        for (int p = 0; p < passes; ++p)
            ++counts[static_cast<std::size_t>(p) * Buckets + digit(item.Key, p)];
    tRadixItem* from = items.data();
    tRadixItem* to = spare.data();
    for (int p = 0; p < passes; ++p) {
        std::uint32_t* count = counts.data() + static_cast<std::size_t>(p) * Buckets;
        // A digit that every item shares moves nothing.
        if (std::any_of(count, count + Buckets, [n](std::uint32_t c) { return c == n; }))
            continue;
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < Buckets; ++b)
            sum += std::exchange(count[b], sum);
        for (std::size_t i = 0; i < n; ++i)
            to[count[digit(from[i].Key, p)]++] = from[i];
        std::swap(from, to);
    }
    if (from != items.data())
        std::copy(from, from + n, items.data());
}

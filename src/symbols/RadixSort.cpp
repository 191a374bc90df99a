/*
 * Sorts words or keyed items by the span of bits in which they differ. Both overloads check the
 * sizes, return early on sorted input, find that span by XOR against the first element, and pass
 * it to SortByDigits. That moves the data back and forth between the caller's array and the spare
 * one, so the result is copied back when it ends in the spare.
 */
#include "symbols/RadixSort.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Least significant digit first, 11 bits a pass, over `bits` bits of digitOf from `low` up: the
// counts of every pass come from one reading of the items, and a pass whose digit is the same in
// every item moves nothing. Returns where the sorted items are: `from` or `to`.
template <typename T, typename KeyOf>
T* SortByDigits(T* from, T* to, std::size_t n, int low, int bits, KeyOf keyOf) {
    constexpr int DigitBits = 11;
    constexpr std::size_t Buckets = std::size_t{1} << DigitBits;
    // Rounded up: 11 bits take one pass, 12 take two. The last digit may reach above the span,
    // where the bits are equal throughout and change nothing.
    const int passes = (bits + DigitBits - 1) / DigitBits;
    const auto digit = [&](const T& item, int pass) {
        return static_cast<std::size_t>(keyOf(item) >> (low + pass * DigitBits)) & (Buckets - 1);
    };
    // One count of all digits serves all passes because a pass only reorders the items. The
    // callers' limit on n keeps the 32-bit counts from overflowing.
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(passes) * Buckets, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (int p = 0; p < passes; ++p)
            ++counts[static_cast<std::size_t>(p) * Buckets + digit(from[i], p)];
    for (int p = 0; p < passes; ++p) {
        std::uint32_t* count = counts.data() + static_cast<std::size_t>(p) * Buckets;
        if (std::any_of(count, count + Buckets, [n](std::uint32_t c) { return c == n; }))
            continue;
        // Turns counts into start positions: 2, 0, 3 become 0, 2, 2.
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < Buckets; ++b)
            sum += std::exchange(count[b], sum);
        // Must run front to back: equal digits then keep the order that earlier passes gave them.
        for (std::size_t i = 0; i < n; ++i)
            to[count[digit(from[i], p)]++] = from[i];
        std::swap(from, to);
    }
    return from;
}

} // namespace

void RadixSort(std::span<std::uint64_t> words, std::span<std::uint64_t> spare, int low) {
    const std::size_t n = words.size();
    if (spare.size() < n)
        throw std::invalid_argument("RadixSort: the spare room is shorter than the words");
    if (n > UINT32_MAX)
        throw std::length_error("RadixSort: too many words");
    if (std::is_sorted(words.begin(), words.end()))
        return;
    std::uint64_t differ = 0;
    for (const std::uint64_t w : words)
        differ |= (w ^ words[0]) >> low;
    // The words were out of order only below `low`. Going on would count the zero bits of 0 and
    // shift by too much.
    if (differ == 0)
        return;
    // `differ` was shifted down, so `low` is added back. With low 3 and differ 0b110100, the sort
    // starts at bit 5 and covers 4 bits.
    const int from = low + std::countr_zero(differ);
    const int bits = 64 - std::countl_zero(differ) - std::countr_zero(differ);
    const std::uint64_t* sorted =
        SortByDigits(words.data(), spare.data(), n, from, bits, [](std::uint64_t w) { return w; });
    if (sorted != words.data())
        std::copy(sorted, sorted + n, words.data());
}

void RadixSort(std::span<tRadixItem> items, std::span<tRadixItem> spare) {
    const std::size_t n = items.size();
    if (spare.size() < n)
        throw std::invalid_argument("RadixSort: the spare room is shorter than the items");
    if (n > UINT32_MAX)
        throw std::length_error("RadixSort: too many items");
    const auto byKey = [](const tRadixItem& a, const tRadixItem& b) { return a.Key < b.Key; };
    if (std::is_sorted(items.begin(), items.end(), byKey))
        return;
    // Only the bits in which the keys differ are sorted by.
    std::uint64_t differ = 0;
    for (const tRadixItem& item : items)
        differ |= item.Key ^ items[0].Key;
    // Never zero here: keys out of order must differ somewhere.
    const int low = std::countr_zero(differ);
    const int bits = 64 - std::countl_zero(differ) - low;
    const tRadixItem* sorted = SortByDigits(items.data(), spare.data(), n, low, bits,
                                            [](const tRadixItem& item) { return item.Key; });
    if (sorted != items.data())
        std::copy(sorted, sorted + n, items.data());
}

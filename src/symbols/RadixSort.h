#pragma once

#include <cstdint>
#include <span>

// A sort key and the position of the item it stands for.
struct tRadixItem {
    std::uint64_t Key;
    std::uint32_t Position;
};

// Both sort stably (equal keys keep their order), a least significant digit first radix sort over
// the bits in which the keys differ; `spare`, at least as long, is scratch. Input already in
// order is not moved.

// Sorts `items` by key.
void RadixSort(std::span<tRadixItem> items, std::span<tRadixItem> spare);
// Sorts 64-bit words by their bits from `low` up; the bits below ride along (a position, say,
// packed beside a key, which then moves half the bytes of a tRadixItem).
void RadixSort(std::span<std::uint64_t> words, std::span<std::uint64_t> spare, int low);

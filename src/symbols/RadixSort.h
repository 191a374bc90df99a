#pragma once

#include <cstdint>
#include <span>

// A sort key and the position of the item it stands for.
struct tRadixItem {
    std::uint64_t Key;
    std::uint32_t Position;
};

// Sorts `items` by key, stably: items with equal keys keep their order. `spare`, at least as long
// as `items`, is scratch. Items already in order are not moved.
void RadixSort(std::span<tRadixItem> items, std::span<tRadixItem> spare);

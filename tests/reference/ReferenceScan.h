#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rom/ByteOrder.h"
#include "search/CallSearch.h"

// The search as first described, which the scan must agree with: every aligned word of the
// `size` bytes at `image`, stored in `storedOrder`, in file order, compared with the J word and
// then the JAL word of every symbol, in array order. Slow on purpose: it is the tests', the
// fuzz targets' and the benchmark's measure of the scan, never the tool's.
tCallMatches ReferenceScan(const std::uint8_t* image, std::size_t size, tFormat storedOrder,
                           const std::vector<tSymbol>& symbols);

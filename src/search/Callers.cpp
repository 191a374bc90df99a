#include "search/Callers.h"

#include <algorithm>

#include "io/Errors.h"
#include "search/CallWords.h"

TCallerIndex::TCallerIndex(const TSortedRowList& symbolTable) {
    entries_.reserve(symbolTable.Count());
    for (std::size_t i = 0; i < symbolTable.Count(); ++i) {
        try {
            entries_.push_back(
                {ParseSymbolAddress(symbolTable[i].Caption), static_cast<std::uint32_t>(i)});
        } catch (const TConvertError&) {
        }
    }
    std::sort(entries_.begin(), entries_.end(), [](const tEntry& a, const tEntry& b) {
        return a.Address != b.Address ? a.Address < b.Address : a.Row < b.Row;
    });
    rangeStart_.assign((std::size_t{1} << (32 - RangeShift)) + 1, 0);
    std::size_t e = 0;
    for (std::size_t r = 0; r < rangeStart_.size(); ++r) {
        while (e < entries_.size() && (entries_[e].Address >> RangeShift) < r)
            ++e;
        rangeStart_[r] = static_cast<std::uint32_t>(e);
    }
}

std::optional<TCallerIndex::tCaller> TCallerIndex::CallerOf(std::uint32_t address,
                                                            const tSegment& segment) const {
    // Entries of lower ranges lie below the address, those of higher ranges above it.
    const std::uint32_t range = address >> RangeShift;
    auto after = std::upper_bound(entries_.begin() + rangeStart_[range],
                                  entries_.begin() + rangeStart_[range + 1], address,
                                  [](std::uint32_t a, const tEntry& e) { return a < e.Address; });
    if (after == entries_.begin())
        return std::nullopt;
    const std::uint32_t at = (after - 1)->Address;
    // Below the segment's RAM range: the row belongs to other code.
    if (at < segment.RamAddress)
        return std::nullopt;
    const auto first =
        std::lower_bound(entries_.begin() + rangeStart_[at >> RangeShift], after, at,
                         [](const tEntry& e, std::uint32_t a) { return e.Address < a; });
    return tCaller{first->Row, address - at};
}

std::optional<std::size_t> TCallerIndex::RowAt(std::uint32_t address, std::size_t& cursor) const {
    while (cursor < entries_.size() && entries_[cursor].Address < address)
        ++cursor;
    if (cursor == entries_.size() || entries_[cursor].Address != address)
        return std::nullopt;
    return entries_[cursor].Row;
}

std::size_t TCallerIndex::CursorAt(std::uint32_t address) const {
    return static_cast<std::size_t>(
        std::lower_bound(entries_.begin(), entries_.end(), address,
                         [](const tEntry& e, std::uint32_t a) { return e.Address < a; }) -
        entries_.begin());
}

std::string CallerText(const std::string& name, std::uint32_t offset) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string hex;
    do {
        hex.insert(hex.begin(), Digits[offset & 0xF]);
        offset >>= 4;
    } while (offset != 0);
    return name + "+0x" + hex;
}

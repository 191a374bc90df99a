#include "search/Callers.h"

#include <algorithm>

#include "io/Hex.h"

TCallerIndex::TCallerIndex(const TSortedRowList& symbolTable, const TOverlayRule* rule,
                           const std::vector<std::uint32_t>* rowSizes) {
    if (rowSizes && std::any_of(rowSizes->begin(), rowSizes->end(),
                                [](std::uint32_t size) { return size != 0; }))
        sizes_ = *rowSizes;
    // Where no two segments share RAM, a row whose home holds its address can only lie in its
    // own segment's range, and a row whose home does not is no one's caller: the rows that stay
    // are searched as rows without homes are.
    const bool sitesMatter = rule && rule->HasHomes() && rule->SitesMatter();
    const std::vector<std::optional<std::uint32_t>> addresses = RowAddresses(symbolTable);
    entries_.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!addresses[i])
            continue;
        const std::uint32_t address = *addresses[i];
        if (rule && !sitesMatter && rule->HasHomes()) {
            const std::uint32_t home = rule->HomeOf(static_cast<std::uint32_t>(i));
            if (home != TOverlayRule::NoSegment && !rule->Segments()[home].HoldsAddress(address))
                continue;
        }
        entries_.push_back({address, static_cast<std::uint32_t>(i)});
    }
    // Rows in table order are nearly always in the addresses' order already.
    const auto less = [](const tEntry& a, const tEntry& b) {
        return a.Address != b.Address ? a.Address < b.Address : a.Row < b.Row;
    };
    if (!std::is_sorted(entries_.begin(), entries_.end(), less))
        std::sort(entries_.begin(), entries_.end(), less);
    // The table spans the ranges of the entries only: a game's rows lie in a few megabytes.
    if (!entries_.empty()) {
        firstRange_ = entries_.front().Address >> RangeShift;
        rangeStart_.resize((entries_.back().Address >> RangeShift) - firstRange_ + 2);
    }
    std::size_t e = 0;
    for (std::size_t r = 0; r < rangeStart_.size(); ++r) {
        while (e < entries_.size() && (entries_[e].Address >> RangeShift) - firstRange_ < r)
            ++e;
        rangeStart_[r] = static_cast<std::uint32_t>(e);
    }
    if (!sitesMatter)
        return;
    homes_ = true;
    std::uint32_t segments = 0;
    for (const tEntry& entry : entries_) {
        const std::uint32_t home = rule->HomeOf(entry.Row);
        if (home == TOverlayRule::NoSegment)
            unhomed_.push_back(entry);
        else
            segments = std::max(segments, home + 1);
    }
    homedStart_.assign(std::size_t{segments} + 1, 0);
    for (const tEntry& entry : entries_) {
        const std::uint32_t home = rule->HomeOf(entry.Row);
        if (home != TOverlayRule::NoSegment)
            ++homedStart_[home + 1];
    }
    for (std::size_t s = 1; s < homedStart_.size(); ++s)
        homedStart_[s] += homedStart_[s - 1];
    homed_.resize(entries_.size() - unhomed_.size());
    std::vector<std::uint32_t> next(homedStart_.begin(), homedStart_.end() - 1);
    // Entries are in address order, so each segment's rows are too.
    for (const tEntry& entry : entries_) {
        const std::uint32_t home = rule->HomeOf(entry.Row);
        if (home != TOverlayRule::NoSegment)
            homed_[next[home]++] = entry;
    }
}

std::optional<TCallerIndex::tEntry> TCallerIndex::Below(const std::vector<tEntry>& entries,
                                                        std::size_t begin, std::size_t end,
                                                        std::uint32_t address,
                                                        std::uint32_t floor) {
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = entries.begin() + static_cast<std::ptrdiff_t>(end);
    auto after = std::upper_bound(first, last, address,
                                  [](std::uint32_t a, const tEntry& e) { return a < e.Address; });
    if (after == first || (after - 1)->Address < floor)
        return std::nullopt;
    const std::uint32_t at = (after - 1)->Address;
    return *std::lower_bound(first, after, at,
                             [](const tEntry& e, std::uint32_t a) { return e.Address < a; });
}

std::optional<TCallerIndex::tCaller> TCallerIndex::Checked(std::uint32_t address, std::uint32_t at,
                                                           std::uint32_t row) const {
    // A function whose size is known ends there: a site past its end is in no known function.
    if (!sizes_.empty() && row < sizes_.size() && sizes_[row] != 0 && address - at >= sizes_[row])
        return std::nullopt;
    return tCaller{row, address - at};
}

std::optional<TCallerIndex::tCaller> TCallerIndex::CallerOf(std::uint32_t address,
                                                            const tSegment& segment,
                                                            std::uint32_t segmentIndex) const {
    if (homes_) {
        // The best row without a home and the best homed in the site's segment: the higher
        // address wins, and the first in table order at one address.
        std::optional<tEntry> best =
            Below(unhomed_, 0, unhomed_.size(), address, segment.RamAddress);
        if (segmentIndex + std::size_t{1} < homedStart_.size()) {
            const std::optional<tEntry> homed =
                Below(homed_, homedStart_[segmentIndex], homedStart_[segmentIndex + 1], address,
                      segment.RamAddress);
            if (homed && (!best || homed->Address > best->Address ||
                          (homed->Address == best->Address && homed->Row < best->Row)))
                best = homed;
        }
        if (!best)
            return std::nullopt;
        return Checked(address, best->Address, best->Row);
    }
    // Entries of lower ranges lie below the address, those of higher ranges above it.
    const std::uint32_t range = address >> RangeShift;
    auto after = std::upper_bound(entries_.begin() + RangeStart(range),
                                  entries_.begin() + RangeStart(range + 1), address,
                                  [](std::uint32_t a, const tEntry& e) { return a < e.Address; });
    if (after == entries_.begin())
        return std::nullopt;
    const std::uint32_t at = (after - 1)->Address;
    // Below the segment's RAM range: the row belongs to other code.
    if (at < segment.RamAddress)
        return std::nullopt;
    const auto first =
        std::lower_bound(entries_.begin() + RangeStart(at >> RangeShift), after, at,
                         [](const tEntry& e, std::uint32_t a) { return e.Address < a; });
    if (!sizes_.empty())
        return Checked(address, at, first->Row);
    return tCaller{first->Row, address - at};
}

std::size_t TCallerIndex::CursorAt(std::uint32_t address) const {
    return static_cast<std::size_t>(
        std::lower_bound(entries_.begin(), entries_.end(), address,
                         [](const tEntry& e, std::uint32_t a) { return e.Address < a; }) -
        entries_.begin());
}

std::uint32_t TCallerIndex::CountAt(std::uint32_t address) const {
    const std::uint32_t range = address >> RangeShift;
    const auto [first, last] = std::equal_range(
        entries_.begin() + RangeStart(range), entries_.begin() + RangeStart(range + 1), address,
        [](const auto& a, const auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, tEntry>)
                return a.Address < b;
            else
                return a < b.Address;
        });
    return static_cast<std::uint32_t>(last - first);
}

std::string CallerText(const std::string& name, std::uint32_t offset) {
    return name + "+0x" + HexDigits(offset);
}

/*
 * Counts the symbol rows that a call can reach, given its target and the segment it is made from.
 * The constructor turns the table's rows into groups sorted by address, each with a consecutive
 * stretch of homes_ sorted by segment. A query then finds its group, by binary search or from a
 * cursor, and adds up stored counts without going back to the rows. Lookups change nothing but the
 * caller's cursor.
 */
#include "search/Overlays.h"

#include <algorithm>

#include "search/CallWords.h"

std::vector<std::optional<std::uint32_t>> RowAddresses(const TSortedRowList& table) {
    // The offset texts of symbol files are read once, when the list keys them.
    return table.CaptionValues(
        [](const TCaptionCollator::tCaption& c) -> std::optional<std::uint32_t> {
            if (c.Offset)
                return c.Address;
            return SymbolAddressOf(c.Text);
        });
}

TOverlayRule::TOverlayRule(const TSortedRowList& table, std::vector<std::uint32_t> rowSegments,
                           std::vector<tSegment> segments)
    : rowSegments_(std::move(rowSegments)), segments_(std::move(segments)) {
    // One entry a row from here on, so the loop below can index by row; rows the caller gave no
    // segment for have no home.
    rowSegments_.resize(table.Count(), NoSegment);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ram; // RAM ranges, by start
    for (const tSegment& s : segments_)
        if (s.Size != 0)
            ram.emplace_back(s.RamAddress, s.RamAddress + s.Size);
    std::sort(ram.begin(), ram.end());
    // With the ranges sorted by start, comparing neighbours is enough: if any two overlap, the
    // earlier one also overlaps its next. Ranges that only touch, one ending where the next
    // starts, do not count.
    for (std::size_t i = 1; i < ram.size(); ++i)
        sitesMatter_ = sitesMatter_ || ram[i].first < ram[i - 1].second;
    struct tEntry {
        std::uint32_t Address;
        std::uint32_t Segment;
    };
    std::vector<tEntry> entries;
    const std::vector<std::optional<std::uint32_t>> addresses = RowAddresses(table);
    entries.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i])
            entries.push_back({*addresses[i], rowSegments_[i]});
        if (rowSegments_[i] != NoSegment)
            hasHomes_ = true;
    }
    // The table's order is nearly always the addresses' already.
    const auto less = [](const tEntry& a, const tEntry& b) {
        // Both keys matter: address brings a group's rows together, segment puts equal homes side
        // by side to be counted in one entry. NoSegment is the largest value, so rows without a
        // home come last.
        return a.Address != b.Address ? a.Address < b.Address : a.Segment < b.Segment;
    };
    if (!std::is_sorted(entries.begin(), entries.end(), less))
        std::sort(entries.begin(), entries.end(), less);
    for (std::size_t i = 0; i < entries.size();) {
        tGroup group;
        group.Address = entries[i].Address;
        group.FirstHome = static_cast<std::uint32_t>(homes_.size());
        for (; i < entries.size() && entries[i].Address == group.Address; ++i) {
            const std::uint32_t s = entries[i].Segment;
            if (s == NoSegment) {
                ++group.Unhomed;
                continue;
            }
            if (segments_[s].HoldsAddress(group.Address))
                ++group.HomedInRange;
            // The size test keeps a group from adding to the previous group's last entry when both
            // have the same segment. Rows homed in 2, 2, 5 and none give the entries {2, 2} and
            // {5, 1}, and Unhomed 1.
            if (homes_.size() > group.FirstHome && homes_.back().Segment == s)
                ++homes_.back().Count;
            else
                homes_.push_back({s, 1});
        }
        group.HomeCount = static_cast<std::uint32_t>(homes_.size()) - group.FirstHome;
        groups_.push_back(group);
    }
}

std::uint32_t TOverlayRule::GroupOf(std::uint32_t target) const {
    const auto g = std::lower_bound(
        groups_.begin(), groups_.end(), target,
        [](const tGroup& group, std::uint32_t address) { return group.Address < address; });
    if (g == groups_.end() || g->Address != target)
        return NoGroup;
    return static_cast<std::uint32_t>(g - groups_.begin());
}

std::uint32_t TOverlayRule::GroupOf(std::uint32_t target, std::size_t& cursor) const {
    const auto byAddress = [](const tGroup& group, std::uint32_t address) {
        return group.Address < address;
    };
    // The cursor stays on the place found, not past it, so asking for the same target again does
    // not start over.
    if (cursor > groups_.size() || (cursor > 0 && groups_[cursor - 1].Address >= target))
        cursor = 0; // not ascending: from the start
    // The next few groups in turn, then a binary search of the rest.
    std::size_t at = cursor;
    for (const std::size_t near = std::min(groups_.size(), at + 4);
         at < near && groups_[at].Address < target;)
        ++at;
    if (at < groups_.size() && groups_[at].Address < target)
        at = static_cast<std::size_t>(
            std::lower_bound(groups_.begin() + static_cast<std::ptrdiff_t>(at), groups_.end(),
                             target, byAddress) -
            groups_.begin());
    cursor = at;
    if (at == groups_.size() || groups_[at].Address != target)
        return NoGroup;
    return static_cast<std::uint32_t>(at);
}

std::uint32_t TOverlayRule::CandidatesIn(std::uint32_t group, std::uint32_t target,
                                         std::uint32_t site) const {
    if (group == NoGroup)
        return 0;
    const auto g = groups_.begin() + group;
    // `target` must be the address the group was found for, since HomedInRange was counted with
    // it. With one row unhomed, two homed in segment 2 and one in 5, both holding the address, a
    // site in 2 reaches 3 rows and a site outside every segment 4.
    if (site == NoSegment || !segments_[site].HoldsAddress(target))
        return g->Unhomed + g->HomedInRange;
    const auto first = homes_.begin() + g->FirstHome;
    const auto last = first + g->HomeCount;
    const auto h = std::lower_bound(
        first, last, site, [](const tHomeCount& c, std::uint32_t s) { return c.Segment < s; });
    return g->Unhomed + (h != last && h->Segment == site ? h->Count : 0);
}

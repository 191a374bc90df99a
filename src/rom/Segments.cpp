#include "rom/Segments.h"

#include <algorithm>
#include <iterator>
#include <map>

TSegmentMap::TSegmentMap(std::vector<tSegment> given, const std::vector<tSegment>& fallback) {
    // Each segment keeps what no earlier one holds; the fallback comes last. What is held so
    // far is a set of ranges by their starts, so that a segment meets only the ranges it
    // overlaps (maps of a thousand overlays give a thousand segments).
    given.insert(given.end(), fallback.begin(), fallback.end());
    // A segment ends where RAM addresses end: the file beyond it (past 4 GiB of a segment at
    // 0x80000400, say) has no address, rather than one wrapped round to the bottom of memory.
    for (tSegment& s : given)
        s.Size = std::min(s.Size, (std::uint64_t{1} << 32) - s.RamAddress);
    std::map<std::uint64_t, std::uint64_t> held;          // start -> end
    std::vector<std::pair<tSegment, std::uint32_t>> kept; // (piece, index of its whole)
    for (const tSegment& s : given) {
        const std::uint64_t end = s.RomOffset + s.Size;
        bool any = false;
        const auto keep = [&](std::uint64_t from, std::uint64_t to) {
            if (from >= to)
                return;
            kept.emplace_back(
                tSegment{from, static_cast<std::uint32_t>(s.RamAddress + (from - s.RomOffset)),
                         to - from, s.Name},
                static_cast<std::uint32_t>(wholes_.size()));
            any = true;
        };
        // The gaps between the held ranges that overlap [RomOffset, end).
        std::uint64_t at = s.RomOffset;
        auto it = held.upper_bound(s.RomOffset);
        if (it != held.begin() && std::prev(it)->second > s.RomOffset)
            --it;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
        for (; it != held.end() && it->first < end && at < end; ++it) {
            gaps.emplace_back(at, std::min(it->first, end));
            at = std::max(at, it->second);
        }
        gaps.emplace_back(at, end);
        for (const auto& [from, to] : gaps) {
            if (from < to) {
                keep(from, to);
                held.emplace(from, to);
            }
        }
        if (any)
            wholes_.push_back(s);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first.RomOffset < b.first.RomOffset; });
    for (const auto& [piece, whole] : kept) {
        segments_.push_back(piece);
        wholeOf_.push_back(whole);
    }
}

const tSegment* TSegmentMap::SegmentOf(std::uint64_t offset) const {
    auto after =
        std::upper_bound(segments_.begin(), segments_.end(), offset,
                         [](std::uint64_t o, const tSegment& s) { return o < s.RomOffset; });
    if (after == segments_.begin())
        return nullptr;
    const tSegment& s = *(after - 1);
    return offset - s.RomOffset < s.Size ? &s : nullptr;
}

#include "rom/Segments.h"

#include <algorithm>

std::vector<tSegment> SegmentWithout(const tSegment& segment, const tSegment& cover) {
    const std::uint64_t start = segment.RomOffset, end = segment.RomOffset + segment.Size;
    const std::uint64_t coverStart = cover.RomOffset, coverEnd = cover.RomOffset + cover.Size;
    if (cover.Size == 0 || coverEnd <= start || coverStart >= end)
        return {segment};
    std::vector<tSegment> out;
    if (coverStart > start)
        out.push_back({start, segment.RamAddress, coverStart - start, segment.Name});
    if (coverEnd < end)
        out.push_back({coverEnd,
                       static_cast<std::uint32_t>(segment.RamAddress + (coverEnd - start)),
                       end - coverEnd, segment.Name});
    return out;
}

TSegmentMap::TSegmentMap(std::vector<tSegment> given, const std::vector<tSegment>& fallback) {
    // Each segment keeps what no earlier one holds; the fallback comes last.
    given.insert(given.end(), fallback.begin(), fallback.end());
    std::vector<std::pair<tSegment, std::uint32_t>> kept; // (piece, index of its whole)
    for (const tSegment& s : given) {
        std::vector<tSegment> pieces = {s};
        for (const tSegment& earlier : segments_) {
            std::vector<tSegment> rest;
            for (const tSegment& p : pieces)
                for (const tSegment& r : SegmentWithout(p, earlier))
                    rest.push_back(r);
            pieces = std::move(rest);
        }
        bool any = false;
        for (const tSegment& p : pieces)
            if (p.Size > 0) {
                segments_.push_back(p);
                kept.emplace_back(p, static_cast<std::uint32_t>(wholes_.size()));
                any = true;
            }
        if (any)
            wholes_.push_back(s);
    }
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first.RomOffset < b.first.RomOffset; });
    segments_.clear();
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

std::optional<std::uint32_t> TSegmentMap::AddressOf(std::uint64_t offset) const {
    const tSegment* s = SegmentOf(offset);
    if (!s)
        return std::nullopt;
    return static_cast<std::uint32_t>(s->RamAddress + (offset - s->RomOffset));
}

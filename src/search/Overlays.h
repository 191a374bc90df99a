#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "rom/Segments.h"
#include "symbols/SortedRowList.h"

// The address of each row of `table`, by row; none where its offset text is not an address
// (see SymbolAddressOf).
std::vector<std::optional<std::uint32_t>> RowAddresses(const TSortedRowList& table);

// Which functions a call reaches when overlays share RAM. A row of the symbol table may have a
// home, the segment its function belongs to. A call site in segment S whose target T lies in S's
// RAM range reaches the rows at T homed in S or without a home; any other call (from another
// segment, or from code outside every segment) reaches the rows at T homed in any segment whose
// RAM range holds T, or without a home. The rows a call reaches are its candidates: more than
// one means the image alone cannot tell which is called (boot code calling into an overlay area
// cannot know which overlay is loaded). Without homes every row at T is a candidate.
class TOverlayRule {
public:
    static constexpr std::uint32_t NoSegment = std::numeric_limits<std::uint32_t>::max();

    TOverlayRule() = default;
    // `rowSegments`: for each row of `table`, the index in `segments` of its home, or NoSegment.
    // Rows whose offset text is not an address take no part.
    TOverlayRule(const TSortedRowList& table, std::vector<std::uint32_t> rowSegments,
                 std::vector<tSegment> segments);

    bool HasHomes() const { return hasHomes_; }
    // Whether two segments share RAM. When none do, where a call comes from plays no part: a row
    // is reached from anywhere when it has no home or its home holds its address, and never
    // otherwise.
    bool SitesMatter() const { return sitesMatter_; }
    // The home of the table's row `row`, or NoSegment.
    std::uint32_t HomeOf(std::uint32_t row) const {
        return row < rowSegments_.size() ? rowSegments_[row] : NoSegment;
    }
    const std::vector<tSegment>& Segments() const { return segments_; }

    // Whether a call from a site in segment `site` (NoSegment for none) to `target` reaches row
    // `row` (whose address is `target`).
    bool Reaches(std::uint32_t row, std::uint32_t target, std::uint32_t site) const {
        const std::uint32_t home = HomeOf(row);
        if (home == NoSegment)
            return true;
        if (site != NoSegment && segments_[site].HoldsAddress(target))
            return home == site;
        return segments_[home].HoldsAddress(target);
    }
    // How many rows at `target` a call from `site` reaches.
    std::uint32_t Candidates(std::uint32_t target, std::uint32_t site) const {
        return CandidatesIn(GroupOf(target), target, site);
    }
    // The same in two steps, the first once for an address that many calls reach: the group of
    // the rows at `target` (NoGroup for none), then the count in it.
    static constexpr std::uint32_t NoGroup = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t GroupOf(std::uint32_t target) const;
    // GroupOf for targets looked up mostly in ascending order (a table's rows): looked for from
    // `cursor` on, which is left at the place found for the next one.
    std::uint32_t GroupOf(std::uint32_t target, std::size_t& cursor) const;
    std::uint32_t CandidatesIn(std::uint32_t group, std::uint32_t target, std::uint32_t site) const;

private:
    // The rows at one address: how many have no home, how many are homed in a segment that
    // holds the address, and how many each segment homes (by segment, ascending).
    struct tGroup {
        std::uint32_t Address = 0;
        std::uint32_t Unhomed = 0;
        std::uint32_t HomedInRange = 0;
        std::uint32_t FirstHome = 0, HomeCount = 0; // into homes_
    };
    struct tHomeCount {
        std::uint32_t Segment = 0;
        std::uint32_t Count = 0;
    };
    std::vector<std::uint32_t> rowSegments_;
    std::vector<tSegment> segments_;
    std::vector<tGroup> groups_; // by address
    std::vector<tHomeCount> homes_;
    bool hasHomes_ = false;
    bool sitesMatter_ = false;
};

// How many candidates each match of a search has, when the rows have homes (the count depends
// on where the call is). Without homes PerMatch is empty: a match's candidates are then the
// table's rows at its symbol's address (TCrossReference::RowsAt).
struct tCandidates {
    std::vector<std::uint32_t> PerMatch;
    // Or, where the count does not depend on the site (no two segments share RAM), one a symbol.
    std::vector<std::uint32_t> PerSymbol;
    bool Counted() const { return !PerMatch.empty() || !PerSymbol.empty(); }
    std::uint32_t Of(std::size_t match, std::uint32_t symbol) const {
        return PerMatch.empty() ? PerSymbol[symbol] : PerMatch[match];
    }
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rom/Segments.h"
#include "search/Overlays.h"
#include "symbols/SortedRowList.h"

// The function a call site lies in: of the symbol table's rows whose address lies in the same
// segment's RAM range, homed in that segment or without a home, the one with the highest address
// not above the call site's (the first in table order among rows at one address); none when that
// row's size is known and the site lies past its end. The table's addresses are sorted once, so
// that each call site costs a binary search.
class TCallerIndex {
public:
    // Rows whose offset text is not an address take no part. `rule` gives the rows' homes and
    // `rowSizes` their sizes in bytes (0 for unknown), each by table row; both may be left out.
    explicit TCallerIndex(const TSortedRowList& symbolTable, const TOverlayRule* rule = nullptr,
                          const std::vector<std::uint32_t>* rowSizes = nullptr);

    struct tCaller {
        std::size_t Row;      // index into the symbol table
        std::uint32_t Offset; // from the function's first word
    };
    // `segmentIndex` is the segment's index among the rule's segments (NoSegment when the rows
    // have no homes).
    std::optional<tCaller> CallerOf(std::uint32_t address, const tSegment& segment,
                                    std::uint32_t segmentIndex = TOverlayRule::NoSegment) const;
    // The first row in table order whose address is `address`, for addresses asked in ascending
    // order: `cursor` (0 at first) walks the table's addresses once for all of them.
    // Inline: it is asked once for each of hundreds of thousands of targets.
    std::optional<std::size_t> RowAt(std::uint32_t address, std::size_t& cursor) const {
        while (cursor < entries_.size() && entries_[cursor].Address < address)
            ++cursor;
        if (cursor == entries_.size() || entries_[cursor].Address != address)
            return std::nullopt;
        return entries_[cursor].Row;
    }
    // The cursor for RowAt of a walk whose first address is `address`.
    std::size_t CursorAt(std::uint32_t address) const;
    // How many rows lie at `address`.
    std::uint32_t CountAt(std::uint32_t address) const;

private:
    struct tEntry {
        std::uint32_t Address;
        std::uint32_t Row;
    };
    // The best of `entries` at or below `address` and not below `floor`: the highest address,
    // its first row.
    static std::optional<tEntry> Below(const std::vector<tEntry>& entries, std::size_t begin,
                                       std::size_t end, std::uint32_t address, std::uint32_t floor);
    std::optional<tCaller> Checked(std::uint32_t address, std::uint32_t at,
                                   std::uint32_t row) const;

    std::vector<tEntry> entries_; // by address, then table order
    // With homes: the rows without one (by address, then table order), and the homed rows by
    // segment, then address and table order, with where each segment's rows begin.
    bool homes_ = false;
    std::vector<tEntry> unhomed_;
    std::vector<tEntry> homed_;
    std::vector<std::uint32_t> homedStart_;
    std::vector<std::uint32_t> sizes_; // by table row; empty when none is known
    // For each value of an address's top 16 bits from the lowest entry's to the highest's, the
    // first entry at or above it: a search looks among the few entries of its address's range.
    static constexpr unsigned RangeShift = 16;
    std::uint32_t firstRange_ = 0;
    std::vector<std::uint32_t> rangeStart_;
    std::size_t RangeStart(std::uint32_t range) const {
        if (range < firstRange_)
            return 0;
        return range - firstRange_ < rangeStart_.size() ? rangeStart_[range - firstRange_]
                                                        : entries_.size();
    }
};

// "NAME+0xOFF": upper-case hexadecimal without leading zeros, "+0x0" at the first word.
std::string CallerText(const std::string& name, std::uint32_t offset);

// Where a call site sits in RAM and which function makes the call.
class TCrossReference {
public:
    // `blockSegments`: for each unpacked block (by index), the segment that maps its unpacked
    // bytes (RomOffset the block's file offset, offset 0 of the unpacked bytes at RamAddress), if
    // any.
    // With `rule`, callers come from the site's own segment, whose index among the rule's
    // segments is that of its whole in `segments` or, for block b, Wholes().size() + b.
    TCrossReference(const TSortedRowList& symbolTable, TSegmentMap segments,
                    std::vector<std::optional<tSegment>> blockSegments = {},
                    const TOverlayRule* rule = nullptr,
                    const std::vector<std::uint32_t>* rowSizes = nullptr)
        : callers_(symbolTable, rule, rowSizes), segments_(std::move(segments)),
          blockSegments_(std::move(blockSegments)) {}

    struct tSite {
        std::optional<std::uint32_t> Address;
        std::optional<TCallerIndex::tCaller> Caller;
        // The segment that holds the site, as given, and its index (NoSegment for none).
        const tSegment* Segment = nullptr;
        std::uint32_t SegmentIndex = TOverlayRule::NoSegment;
    };
    tSite SiteOf(std::uint64_t offset) const {
        tSite site;
        if (const tSegment* s = segments_.SegmentOf(offset)) {
            site.Address = static_cast<std::uint32_t>(s->RamAddress + (offset - s->RomOffset));
            site.SegmentIndex = segments_.WholeIndexOf(*s);
            site.Segment = &segments_.Wholes()[site.SegmentIndex];
            site.Caller = callers_.CallerOf(*site.Address, *site.Segment, site.SegmentIndex);
        }
        return site;
    }
    // A site within the unpacked bytes of block `block`, `inner` bytes from their start: mapped
    // when it lies within the first Size bytes that the block's segment maps.
    tSite SiteInBlock(std::uint32_t block, std::uint32_t inner) const {
        tSite site;
        if (block < blockSegments_.size() && blockSegments_[block] &&
            inner < blockSegments_[block]->Size) {
            const tSegment& s = *blockSegments_[block];
            site.Address = s.RamAddress + inner;
            site.Segment = &s;
            site.SegmentIndex = static_cast<std::uint32_t>(segments_.Wholes().size() + block);
            site.Caller = callers_.CallerOf(*site.Address, s, site.SegmentIndex);
        }
        return site;
    }
    const TSegmentMap& Segments() const { return segments_; }
    // How many of the table's rows lie at `address`: without homes, a call's candidates.
    std::uint32_t RowsAt(std::uint32_t address) const { return callers_.CountAt(address); }
    // The segment that maps the unpacked bytes of block `block`, if any.
    std::optional<tSegment> BlockSegment(std::size_t block) const {
        return block < blockSegments_.size() ? blockSegments_[block] : std::nullopt;
    }

private:
    TCallerIndex callers_;
    TSegmentMap segments_;
    std::vector<std::optional<tSegment>> blockSegments_;
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rom/Segments.h"
#include "symbols/SortedRowList.h"

// The function a call site lies in: of the symbol table's rows whose address lies in the same
// segment's RAM range, the one with the highest address not above the call site's (the first in
// table order among rows at one address). The table's addresses are sorted once, so that each
// call site costs a binary search.
class TCallerIndex {
public:
    // Rows whose offset text is not an address take no part.
    explicit TCallerIndex(const TSortedRowList& symbolTable);

    struct tCaller {
        std::size_t Row;      // index into the symbol table
        std::uint32_t Offset; // from the function's first word
    };
    std::optional<tCaller> CallerOf(std::uint32_t address, const tSegment& segment) const;
    // The first row in table order whose address is `address`, for addresses asked in ascending
    // order: `cursor` (0 at first) walks the table's addresses once for all of them.
    std::optional<std::size_t> RowAt(std::uint32_t address, std::size_t& cursor) const;
    // The cursor for RowAt of a walk whose first address is `address`.
    std::size_t CursorAt(std::uint32_t address) const;

private:
    struct tEntry {
        std::uint32_t Address;
        std::uint32_t Row;
    };
    std::vector<tEntry> entries_; // by address, then table order
    // For each value of an address's top 16 bits, the first entry at or above it: a search looks
    // among the few entries of its address's range.
    static constexpr unsigned RangeShift = 16;
    std::vector<std::uint32_t> rangeStart_;
};

// "NAME+0xOFF": upper-case hexadecimal without leading zeros, "+0x0" at the first word.
std::string CallerText(const std::string& name, std::uint32_t offset);

// Where a call site sits in RAM and which function makes the call.
class TCrossReference {
public:
    // `blockSegments`: for each unpacked block (by index), the segment that maps its unpacked
    // bytes (RomOffset the block's file offset, offset 0 of the unpacked bytes at RamAddress), if
    // any.
    TCrossReference(const TSortedRowList& symbolTable, TSegmentMap segments,
                    std::vector<std::optional<tSegment>> blockSegments = {})
        : callers_(symbolTable), segments_(std::move(segments)),
          blockSegments_(std::move(blockSegments)) {}

    struct tSite {
        std::optional<std::uint32_t> Address;
        std::optional<TCallerIndex::tCaller> Caller;
    };
    tSite SiteOf(std::uint64_t offset) const {
        tSite site;
        if (const tSegment* s = segments_.SegmentOf(offset)) {
            site.Address = static_cast<std::uint32_t>(s->RamAddress + (offset - s->RomOffset));
            site.Caller = callers_.CallerOf(*site.Address, segments_.WholeOf(*s));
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
            site.Caller = callers_.CallerOf(*site.Address, s);
        }
        return site;
    }
    const TSegmentMap& Segments() const { return segments_; }

private:
    TCallerIndex callers_;
    TSegmentMap segments_;
    std::vector<std::optional<tSegment>> blockSegments_;
};

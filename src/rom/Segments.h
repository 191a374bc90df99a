#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A run of the image file that the console holds at a RAM address: file offsets
// [RomOffset, RomOffset + Size) are RAM addresses [RamAddress, RamAddress + Size).
struct tSegment {
    std::uint64_t RomOffset = 0;
    std::uint32_t RamAddress = 0;
    std::uint64_t Size = 0;
    // The section or overlay it holds, as a linker map, an ELF file or the user names it; empty
    // when none does.
    std::string Name;
    bool operator==(const tSegment&) const = default;
    // Whether a RAM address lies in the segment's RAM range.
    bool HoldsAddress(std::uint32_t address) const { return address - RamAddress < Size; }
};

// The code that follows the boot code, from file offset 0x1000 to the end of the image.
inline constexpr std::uint64_t CodeOffset = 0x1000;

// File offsets to RAM addresses: segments in file order that do not overlap.
class TSegmentMap {
public:
    TSegmentMap() = default;
    // The segments given cover their file ranges; the fallback segments keep only the parts of
    // their ranges that no given segment covers. Segments that overlap each other: the earlier
    // keeps its range.
    TSegmentMap(std::vector<tSegment> given, const std::vector<tSegment>& fallback);

    const std::vector<tSegment>& Segments() const { return segments_; }
    // The segment that holds a file offset, or none (the header and the boot code, usually).
    const tSegment* SegmentOf(std::uint64_t offset) const;
    // The segment as it was given, of which `piece` (one of Segments()) is what is left: a
    // function that a given segment cuts in two still begins in its own segment's RAM.
    const tSegment& WholeOf(const tSegment& piece) const { return wholes_[WholeIndexOf(piece)]; }
    // The segments as they were given, each once, in the order given (the fallback last): what
    // tells overlays apart. A piece's whole is Wholes()[WholeIndexOf(piece)].
    const std::vector<tSegment>& Wholes() const { return wholes_; }
    std::uint32_t WholeIndexOf(const tSegment& piece) const {
        return wholeOf_[static_cast<std::size_t>(&piece - segments_.data())];
    }

private:
    std::vector<tSegment> segments_;
    std::vector<tSegment> wholes_;
    std::vector<std::uint32_t> wholeOf_; // for each of segments_, its index in wholes_
};

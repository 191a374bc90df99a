#include "search/CallTargets.h"

#include <array>
#include <bit>
#include <cstring>

#include "search/CallIndex.h"
#include "search/CallWords.h"

namespace {

constexpr std::uint32_t CachedMemoryTop = 0x80000000;

std::uint32_t BigEndianWord(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// An LSD radix sort of the keys, 11 bits a pass.
void SortKeys(std::vector<std::uint32_t>& keys) {
    constexpr unsigned Bits = 11, Passes = 3;
    std::vector<std::uint32_t> other(keys.size());
    for (unsigned pass = 0; pass < Passes; ++pass) {
        const unsigned shift = pass * Bits;
        std::array<std::size_t, (1u << Bits) + 1> start{};
        for (const std::uint32_t k : keys)
            ++start[((k >> shift) & ((1u << Bits) - 1)) + 1];
        for (std::size_t d = 1; d < start.size(); ++d)
            start[d] += start[d - 1];
        for (const std::uint32_t k : keys)
            other[start[(k >> shift) & ((1u << Bits) - 1)]++] = k;
        keys.swap(other);
    }
}

} // namespace

void TTargetCounter::Count(const tWordRun& run) {
    const tSegment* blockSegment = nullptr;
    if (run.Block != tWordRun::NoBlock && run.Block < blockSegments_.size() &&
        blockSegments_[run.Block])
        blockSegment = &*blockSegments_[run.Block];
    // Only the words whose top five bits are 00001 (J is 000010, JAL 000011) are looked at: the
    // first byte of a big-endian word is the low byte of a group loaded on a little-endian
    // machine, the high byte on a big-endian one.
    constexpr bool Little = std::endian::native == std::endian::little;
    constexpr std::uint32_t Mask = Little ? 0x000000F8 : 0xF8000000;
    constexpr std::uint32_t Pattern = Little ? 0x00000008 : 0x08000000;
    candidates_.resize(run.Count + 64);
    const std::size_t n = FindCandidates(run.Words, run.Count, Mask, Pattern, candidates_.data());
    // The segment of the last call site, which the next one most likely shares.
    const tSegment* segment = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = candidates_[k];
        const std::uint32_t word = BigEndianWord(run.Words + 4 * i);
        const std::uint64_t offset = run.Base + 4 * std::uint64_t{i};
        std::optional<std::uint32_t> site;
        if (run.Block == tWordRun::NoBlock) {
            if (!segment || offset - segment->RomOffset >= segment->Size)
                segment = segments_.SegmentOf(offset);
            if (segment)
                site =
                    static_cast<std::uint32_t>(segment->RamAddress + (offset - segment->RomOffset));
        } else if (blockSegment && offset < blockSegment->Size) {
            site = static_cast<std::uint32_t>(blockSegment->RamAddress + offset);
        }
        // Outside every segment the call is taken to run in the console's cached memory.
        const std::uint32_t target =
            site ? CallTarget(word, *site) : (CachedMemoryTop | ((word & TargetMask) << 2));
        // A target is a multiple of 4: its lowest bit tells a JAL word.
        keys_.push_back(target | (OpcodeOf(word) == OpcodeJAL));
    }
}

std::vector<tCallTarget> TTargetCounter::Targets() {
    SortKeys(keys_);
    std::vector<tCallTarget> out;
    for (const std::uint32_t key : keys_) {
        const std::uint32_t target = key & ~std::uint32_t{3};
        if (out.empty() || out.back().Target != target)
            out.push_back({target, 0, 0});
        ++((key & 1) ? out.back().Jal : out.back().J);
    }
    keys_.clear();
    keys_.shrink_to_fit();
    return out;
}

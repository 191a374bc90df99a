#include "search/CallTargets.h"

#include <array>
#include <cstring>

#include "search/CallWords.h"

namespace {

constexpr std::uint32_t CachedMemoryTop = 0x80000000;

std::uint32_t BigEndianWord(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// An LSD radix sort of the keys, 11 bits a pass over the 33 bits that they use.
void SortKeys(std::vector<std::uint64_t>& keys) {
    constexpr unsigned Bits = 11, Passes = 3;
    std::vector<std::uint64_t> other(keys.size());
    for (unsigned pass = 0; pass < Passes; ++pass) {
        const unsigned shift = pass * Bits;
        std::array<std::size_t, (1u << Bits) + 1> start{};
        for (const std::uint64_t k : keys)
            ++start[((k >> shift) & ((1u << Bits) - 1)) + 1];
        for (std::size_t d = 1; d < start.size(); ++d)
            start[d] += start[d - 1];
        for (const std::uint64_t k : keys)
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
    for (std::size_t i = 0; i < run.Count; ++i) {
        const std::uint32_t word = BigEndianWord(run.Words + 4 * i);
        const std::uint32_t opcode = OpcodeOf(word);
        if (opcode != OpcodeJ && opcode != OpcodeJAL)
            continue;
        const std::uint64_t offset = run.Base + 4 * std::uint64_t{i};
        std::optional<std::uint32_t> site;
        if (run.Block == tWordRun::NoBlock)
            site = segments_.AddressOf(offset);
        else if (blockSegment && offset < blockSegment->Size)
            site = static_cast<std::uint32_t>(blockSegment->RamAddress + offset);
        // Outside every segment the call is taken to run in the console's cached memory.
        const std::uint32_t target =
            site ? CallTarget(word, *site) : (CachedMemoryTop | ((word & TargetMask) << 2));
        keys_.push_back(std::uint64_t{target} << 1 | (opcode == OpcodeJAL));
    }
}

std::vector<tCallTarget> TTargetCounter::Targets() {
    SortKeys(keys_);
    std::vector<tCallTarget> out;
    for (const std::uint64_t key : keys_) {
        const auto target = static_cast<std::uint32_t>(key >> 1);
        if (out.empty() || out.back().Target != target)
            out.push_back({target, 0, 0});
        ++((key & 1) ? out.back().Jal : out.back().J);
    }
    keys_.clear();
    keys_.shrink_to_fit();
    return out;
}

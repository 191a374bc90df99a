#include "search/CallTargets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "search/CallIndex.h"
#include "search/CallWords.h"
#include "search/Workers.h"

namespace {

constexpr std::uint32_t CachedMemoryTop = 0x80000000;

std::uint32_t BigEndianWord(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The keys are shared out by their top bits into this many buckets, each sorted on its own.
constexpr std::size_t Buckets = TTargetBuckets::Buckets;
constexpr unsigned LowBits = 32 - TTargetBuckets::BucketBits;

std::size_t BucketOf(std::uint32_t key) {
    return key >> LowBits;
}

// An LSD radix sort of keys that share their top bits, in two passes, through `other` (room for
// `count` keys).
void SortLowBits(std::uint32_t* keys, std::size_t count, std::uint32_t* other) {
    if (count < 64) {
        std::sort(keys, keys + count);
        return;
    }
    constexpr unsigned Bits = LowBits / 2;
    std::uint32_t* from = keys;
    std::uint32_t* to = other;
    for (unsigned pass = 0; pass < 2; ++pass) {
        const unsigned shift = pass * Bits;
        std::array<std::size_t, (1u << Bits) + 1> start{};
        for (std::size_t i = 0; i < count; ++i)
            ++start[((from[i] >> shift) & ((1u << Bits) - 1)) + 1];
        for (std::size_t d = 1; d < start.size(); ++d)
            start[d] += start[d - 1];
        for (std::size_t i = 0; i < count; ++i)
            to[start[(from[i] >> shift) & ((1u << Bits) - 1)]++] = from[i];
        std::swap(from, to);
    }
    // After an even number of passes the keys are back where they began.
}

} // namespace

void TTargetKeys::Append(const tWordRun& run, bool inBlock, const tSegment* blockSegment,
                         std::vector<std::uint32_t>& keys,
                         std::vector<std::uint32_t>& scratch) const {
    // Only the words whose top five bits are 00001 (J is 000010, JAL 000011) are looked at: the
    // first byte of a big-endian word is the low byte of a group loaded on a little-endian
    // machine, the high byte on a big-endian one.
    constexpr bool Little = std::endian::native == std::endian::little;
    constexpr std::uint32_t Mask = Little ? 0x000000F8 : 0xF8000000;
    constexpr std::uint32_t Pattern = Little ? 0x00000008 : 0x08000000;
    scratch.resize(run.Count + 64);
    const std::size_t n = FindCandidates(run.Words, run.Count, Mask, Pattern, scratch.data());
    if (keys.capacity() < keys.size() + n)
        keys.reserve(std::max(keys.size() + n, 2 * keys.capacity()));
    // The segment of the last call site, which the next one most likely shares.
    const tSegment* segment = nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = scratch[k];
        const std::uint32_t word = BigEndianWord(run.Words + 4 * i);
        const std::uint64_t offset = run.Base + 4 * std::uint64_t{i};
        std::optional<std::uint32_t> site;
        if (!inBlock) {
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
        keys.push_back(target | (OpcodeOf(word) == OpcodeJAL));
    }
}

TTargetBuckets::TTargetBuckets(std::vector<std::vector<std::uint32_t>>& parts, TWorkers& workers)
    : parts_(parts.size()), total_(Buckets + 1, 0) {
    // Each part's keys laid out bucket by bucket on one thread, while they are still in its cache.
    workers.Run(parts.size(), [&](std::size_t p, unsigned) {
        std::vector<std::uint32_t>& from = parts[p];
        tPart& part = parts_[p];
        part.Start.assign(Buckets + 1, 0);
        for (const std::uint32_t key : from)
            ++part.Start[BucketOf(key) + 1];
        for (std::size_t b = 0; b < Buckets; ++b)
            part.Start[b + 1] += part.Start[b];
        std::vector<std::uint32_t> next(part.Start.begin(), part.Start.end() - 1);
        part.Keys.resize(from.size());
        for (const std::uint32_t key : from)
            part.Keys[next[BucketOf(key)]++] = key;
        from = {};
    });
    for (const tPart& part : parts_)
        for (std::size_t b = 0; b < Buckets; ++b)
            total_[b + 1] += part.Start[b + 1] - part.Start[b];
    for (std::size_t b = 0; b < Buckets; ++b)
        total_[b + 1] += total_[b];
}

std::size_t TTargetBuckets::Keys(std::size_t first, std::size_t last) const {
    return total_[last] - total_[first];
}

void TTargetBuckets::AppendTargets(std::size_t bucket, std::vector<tCallTarget>& out,
                                   std::vector<std::uint32_t>& scratch) const {
    // The bucket's keys of every part, then room to sort them.
    const std::size_t count = total_[bucket + 1] - total_[bucket];
    scratch.resize(2 * count);
    std::uint32_t* keys = scratch.data();
    std::size_t at = 0;
    for (const tPart& part : parts_) {
        const std::uint32_t from = part.Start[bucket], to = part.Start[bucket + 1];
        std::copy(part.Keys.begin() + from, part.Keys.begin() + to, keys + at);
        at += to - from;
    }
    SortLowBits(keys, count, keys + count);
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t target = keys[i] & ~std::uint32_t{3};
        if (out.size() == first || out.back().Target != target)
            out.push_back({target, 0, 0});
        ++((keys[i] & 1) ? out.back().Jal : out.back().J);
    }
}

tCallTargets TTargetKeys::Count(std::vector<std::vector<std::uint32_t>>& parts, TWorkers& workers) {
    TTargetBuckets buckets(parts, workers);
    // 3. Each bucket's targets on its own, 4. the buckets' targets one after another.
    std::vector<std::vector<tCallTarget>> ofBucket(TTargetBuckets::Buckets);
    std::vector<std::vector<std::uint32_t>> scratch(workers.Count());
    workers.Run(TTargetBuckets::Buckets, [&](std::size_t b, unsigned w) {
        buckets.AppendTargets(b, ofBucket[b], scratch[w]);
    });
    std::vector<std::size_t> at(TTargetBuckets::Buckets + 1, 0);
    for (std::size_t b = 0; b < TTargetBuckets::Buckets; ++b)
        at[b + 1] = at[b] + ofBucket[b].size();
    tCallTargets targets(at.back());
    workers.Run(TTargetBuckets::Buckets, [&](std::size_t b, unsigned) {
        std::copy(ofBucket[b].begin(), ofBucket[b].end(), targets.begin() + at[b]);
        ofBucket[b] = {};
    });
    return targets;
}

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
constexpr unsigned BucketBits = 10;
constexpr std::size_t Buckets = std::size_t{1} << BucketBits;
constexpr unsigned LowBits = 32 - BucketBits;

std::size_t BucketOf(std::uint32_t key) {
    return key >> LowBits;
}

// An LSD radix sort of keys that share their top bits, 10 bits a pass, through `other`.
void SortLowBits(std::uint32_t* keys, std::size_t count, std::vector<std::uint32_t>& other) {
    if (count < 64) {
        std::sort(keys, keys + count);
        return;
    }
    constexpr unsigned Bits = LowBits / 2;
    other.resize(count);
    std::uint32_t* from = keys;
    std::uint32_t* to = other.data();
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

tCallTargets TTargetKeys::Count(std::vector<std::vector<std::uint32_t>>& parts, TWorkers& workers) {
    // 1. Each part's keys counted by bucket, then 2. laid out bucket by bucket in one array,
    // each part's after those of the parts before it.
    std::vector<std::array<std::uint32_t, Buckets>> counts(parts.size());
    workers.Run(parts.size(), [&](std::size_t p, unsigned) {
        std::array<std::uint32_t, Buckets>& c = counts[p];
        c.fill(0);
        for (const std::uint32_t key : parts[p])
            ++c[BucketOf(key)];
    });
    std::vector<std::size_t> bucketStart(Buckets + 1, 0);
    for (const auto& c : counts)
        for (std::size_t b = 0; b < Buckets; ++b)
            bucketStart[b + 1] += c[b];
    for (std::size_t b = 0; b < Buckets; ++b)
        bucketStart[b + 1] += bucketStart[b];
    std::vector<std::size_t> next(bucketStart.begin(), bucketStart.end() - 1);
    std::vector<std::vector<std::size_t>> at(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        at[p].resize(Buckets);
        for (std::size_t b = 0; b < Buckets; ++b) {
            at[p][b] = next[b]; // where this part's keys of the bucket go
            next[b] += counts[p][b];
        }
    }
    std::vector<std::uint32_t, TLargeArrayAllocator<std::uint32_t>> keys(bucketStart[Buckets]);
    workers.Run(parts.size(), [&](std::size_t p, unsigned) {
        std::vector<std::size_t>& to = at[p];
        for (const std::uint32_t key : parts[p])
            keys[to[BucketOf(key)]++] = key;
        parts[p] = {};
    });

    // 3. Each bucket sorted and its targets counted, 4. the buckets' targets one after another.
    std::vector<std::vector<std::uint32_t>> other(workers.Count());
    std::vector<std::size_t> targetCount(Buckets + 1, 0);
    const auto countTargets = [&](std::size_t b, tCallTarget* out) {
        std::size_t n = 0;
        std::uint32_t last = 0;
        for (std::size_t i = bucketStart[b]; i < bucketStart[b + 1]; ++i) {
            const std::uint32_t target = keys[i] & ~std::uint32_t{3};
            if (n == 0 || last != target) {
                if (out)
                    out[n] = {target, 0, 0};
                ++n;
                last = target;
            }
            if (out)
                ++((keys[i] & 1) ? out[n - 1].Jal : out[n - 1].J);
        }
        return n;
    };
    workers.Run(Buckets, [&](std::size_t b, unsigned w) {
        SortLowBits(keys.data() + bucketStart[b], bucketStart[b + 1] - bucketStart[b], other[w]);
        targetCount[b + 1] = countTargets(b, nullptr);
    });
    for (std::size_t b = 0; b < Buckets; ++b)
        targetCount[b + 1] += targetCount[b];
    tCallTargets targets(targetCount[Buckets]);
    workers.Run(Buckets,
                [&](std::size_t b, unsigned) { countTargets(b, targets.data() + targetCount[b]); });
    return targets;
}

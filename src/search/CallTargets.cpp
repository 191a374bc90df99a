#include "search/CallTargets.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <span>

#include "search/CallIndex.h"
#include "search/CallWords.h"
#include "search/ImagePass.h"
#include "search/Workers.h"

namespace {

constexpr std::uint32_t CachedMemoryTop = 0x80000000;

std::uint32_t BigEndianWord(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Keys are shared out into buckets of consecutive targets, of about this many keys each and at
// most MaxBuckets, by splitters taken from a sample of the keys: however the targets lie (most of
// a game's calls reach a few megabytes), the buckets are of about equal size. Each bucket is
// gathered from the runs and sorted on one thread, in its own cache, in few passes over few
// places (a bucket's targets span little).
constexpr std::size_t BucketKeys = 2048;
constexpr std::size_t MaxBuckets = 1024;
constexpr std::size_t Samples = 4096;
// A thread takes part for every this many parts or buckets: each is a few microseconds of work.
constexpr std::size_t PartsPerThread = 8;

constexpr std::uint32_t TargetOf(std::uint32_t key) {
    return key & ~std::uint32_t{3};
}

// Sorts `count` keys whose targets lie in [low, low + 4 * span) by their targets, through `other`
// (room for `count` keys): an LSD radix sort in as few passes of at most 11 bits as the span
// needs, or a comparison sort for a few keys. Keys of one target stay together, in no set order.
void SortKeys(std::uint32_t* keys, std::size_t count, std::uint32_t low, std::uint64_t span,
              std::uint32_t* other) {
    if (count < 64) {
        std::sort(keys, keys + count);
        return;
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(span - 1));
    const unsigned passes = (bits + 10) / 11;
    if (passes == 0)
        return;
    const unsigned digitBits = (bits + passes - 1) / passes;
    const std::uint32_t mask = (std::uint32_t{1} << digitBits) - 1;
    std::array<std::uint32_t, 2049> start;
    std::uint32_t* from = keys;
    std::uint32_t* to = other;
    for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned shift = 2 + pass * digitBits;
        std::fill(start.begin(), start.begin() + mask + 2, 0);
        for (std::size_t i = 0; i < count; ++i)
            ++start[(((from[i] - low) >> shift) & mask) + 1];
        for (std::uint32_t d = 1; d <= mask + 1; ++d)
            start[d] += start[d - 1];
        for (std::size_t i = 0; i < count; ++i)
            to[start[((from[i] - low) >> shift) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys)
        std::copy(from, from + count, keys);
}

// Splitters for buckets of about BucketKeys keys, from the runs' samples.
std::vector<std::uint32_t> Splitters(const tTargetKeyRuns& keys, std::size_t count) {
    const std::size_t buckets = std::clamp<std::size_t>(count / BucketKeys, 1, MaxBuckets);
    if (buckets == 1)
        return {};
    std::size_t samples = 0;
    for (const tTargetKeyRuns::tRun& run : keys.Runs)
        samples += run.Every.size();
    // Every so many of each run's samples, which can be many, from a place of its own among the
    // first: runs of alike keys (parts of one kind of code) have alike samples, and the same
    // places in each would take the same few targets many times over.
    const std::size_t step = std::max<std::size_t>(samples / Samples, 1);
    std::vector<std::uint32_t> sample;
    sample.reserve(samples / step + keys.Runs.size());
    for (std::size_t r = 0; r < keys.Runs.size(); ++r) {
        const std::vector<std::uint32_t>& every = keys.Runs[r].Every;
        for (std::size_t k = (r * 2654435761u) % step; k < every.size(); k += step)
            sample.push_back(every[k]);
    }
    if (sample.empty())
        return {};
    std::vector<std::uint32_t> other(sample.size());
    SortKeys(sample.data(), sample.size(), 0, std::uint64_t{1} << 30, other.data());
    std::vector<std::uint32_t> splitters;
    for (std::size_t b = 1; b < buckets; ++b)
        splitters.push_back(sample[b * sample.size() / buckets]);
    return splitters;
}

// Where the first key of `run` whose target is `target` or above lies: found first among the
// run's sample, then among the keys between two of its samples.
std::size_t PlaceIn(const tTargetKeyRuns::tRun& run, std::uint32_t target) {
    constexpr std::size_t Step = tTargetKeyRuns::SampleStep;
    const std::size_t above = static_cast<std::size_t>(
        std::lower_bound(run.Every.begin(), run.Every.end(), target) - run.Every.begin());
    // The key sampled before `above` lies below the target; the one sampled at it, if any, not.
    const std::size_t first = above == 0 ? 0 : (above - 1) * Step + 1;
    const std::size_t last = std::min(above * Step, run.Keys.size());
    return static_cast<std::size_t>(
        std::lower_bound(run.Keys.begin() + static_cast<std::ptrdiff_t>(first),
                         run.Keys.begin() + static_cast<std::ptrdiff_t>(last), target,
                         [](std::uint32_t key, std::uint32_t t) { return TargetOf(key) < t; }) -
        run.Keys.begin());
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

void tTargetKeyRuns::Add(std::vector<std::uint32_t>&& keys, std::vector<std::uint32_t>& scratch) {
    std::vector<std::uint32_t> mine = std::move(keys);
    keys = {};
    if (mine.empty())
        return;
    const auto [lowest, highest] = std::minmax_element(mine.begin(), mine.end());
    const std::uint32_t low = TargetOf(*lowest);
    scratch.resize(std::max(scratch.size(), mine.size()));
    SortKeys(mine.data(), mine.size(), low, (std::uint64_t{TargetOf(*highest)} - low) / 4 + 1,
             scratch.data());
    tRun& run = Runs.emplace_back();
    run.Every.reserve(mine.size() / SampleStep + 1);
    for (std::size_t k = 0; k < mine.size(); k += SampleStep)
        run.Every.push_back(TargetOf(mine[k]));
    run.Keys = std::move(mine);
}

struct TTargetBuckets::tLayout {
    tTargetKeyRuns Keys;
    std::vector<std::uint32_t> Splitters; // ascending targets: bucket b holds [b-1, b)
    std::size_t Count = 0;

    // The targets of the buckets [first, last): [low, high).
    std::uint32_t Low(std::size_t first) const { return first == 0 ? 0 : Splitters[first - 1]; }
    std::uint64_t High(std::size_t last) const {
        return last > Splitters.size() ? std::uint64_t{1} << 32
                                       : std::uint64_t{Splitters[last - 1]};
    }
    // Where bucket `b` begins in `run` (the run's end for b == Buckets()).
    std::size_t Start(const tTargetKeyRuns::tRun& run, std::size_t b) const {
        if (b == 0)
            return 0;
        return b > Splitters.size() ? run.Keys.size() : PlaceIn(run, Splitters[b - 1]);
    }
};

TTargetBuckets::TTargetBuckets(tTargetKeyRuns&& keys) : layout_(std::make_unique<tLayout>()) {
    layout_->Keys = std::move(keys);
    keys = {};
    for (const tTargetKeyRuns::tRun& run : layout_->Keys.Runs)
        layout_->Count += run.Keys.size();
    layout_->Splitters = Splitters(layout_->Keys, layout_->Count);
}

TTargetBuckets::TTargetBuckets(TTargetBuckets&&) noexcept = default;
TTargetBuckets& TTargetBuckets::operator=(TTargetBuckets&&) noexcept = default;
TTargetBuckets::~TTargetBuckets() = default;

std::size_t TTargetBuckets::Buckets() const {
    return layout_->Splitters.size() + 1;
}

std::size_t TTargetBuckets::Keys() const {
    return layout_->Count;
}

std::size_t TTargetBuckets::Keys(std::size_t first, std::size_t last) const {
    std::size_t count = 0;
    for (const tTargetKeyRuns::tRun& run : layout_->Keys.Runs) {
        count += layout_->Start(run, last) - layout_->Start(run, first);
    }
    return count;
}

void TTargetBuckets::SortedKeys(std::size_t first, std::size_t last,
                                std::vector<std::uint32_t>& keys,
                                std::vector<std::uint32_t>& scratch) const {
    const std::vector<tTargetKeyRuns::tRun>& runs = layout_->Keys.Runs;
    // Where each run's keys of the next bucket begin.
    std::vector<std::size_t> at(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r)
        at[r] = layout_->Start(runs[r], first);
    keys.clear();
    // Bucket by bucket: each run's keys of it, one sorted stretch a run, gathered and sorted
    // together.
    for (std::size_t b = first; b < last; ++b) {
        const std::size_t begin = keys.size();
        const bool lastBucket = b + 1 == Buckets();
        const std::uint32_t next = lastBucket ? 0 : layout_->Splitters[b];
        for (std::size_t r = 0; r < runs.size(); ++r) {
            // A bucket holds a few of each run's keys: they are looked through from where the
            // bucket before ended.
            const auto from = runs[r].Keys.begin() + static_cast<std::ptrdiff_t>(at[r]);
            const auto to =
                lastBucket ? runs[r].Keys.end()
                           : std::find_if(from, runs[r].Keys.end(),
                                          [&](std::uint32_t key) { return TargetOf(key) >= next; });
            keys.insert(keys.end(), from, to);
            at[r] = static_cast<std::size_t>(to - runs[r].Keys.begin());
        }
        scratch.resize(std::max(scratch.size(), keys.size() - begin));
        const std::uint32_t low = layout_->Low(b);
        SortKeys(keys.data() + begin, keys.size() - begin, low,
                 (layout_->High(b + 1) - low + 3) / 4, scratch.data());
    }
}

tCallTargets TTargetKeys::Count(tTargetKeyRuns&& keys, TWorkers& workers) {
    const TTargetBuckets buckets(std::move(keys));
    std::vector<std::vector<tCallTarget>> ofBucket(buckets.Buckets());
    std::vector<std::vector<std::uint32_t>> sorted(workers.Count()), scratch(workers.Count());
    workers.Run(
        buckets.Buckets(),
        [&](std::size_t b, unsigned w) {
            buckets.SortedKeys(b, b + 1, sorted[w], scratch[w]);
            TTargetBuckets::ForEachTarget(sorted[w],
                                          [&](const tCallTarget& t) { ofBucket[b].push_back(t); });
        },
        PartsPerThread);
    tCallTargets targets;
    for (const std::vector<tCallTarget>& some : ofBucket)
        targets.insert(targets.end(), some.begin(), some.end());
    return targets;
}

tTargetKeyRuns
CallTargetKeysOf(const tRomInfo& romInfo, bool unpack, TWorkers& workers,
                 const std::function<TSegmentMap(const std::vector<tBlock>&)>& plainSegments,
                 const std::function<std::optional<tSegment>(const tBlock&)>& blockSegment) {
    // Each thread's keys not yet sorted, its runs and its scratch, apart from the other
    // threads' in a cache line of their own: each key written moves the end of its list.
    struct alignas(64) tOfThread {
        std::vector<std::uint32_t> Keys, Scratch, Sorting;
        tTargetKeyRuns Runs;
    };
    std::vector<tOfThread> ofThread(workers.Count());
    // A part's keys are sorted into a run of their own once the part is read, while they are in
    // the cache of the thread that found them; a part of few keys (a small block) waits for
    // those of the next, so that the runs stay few. A list begins with room for one word in
    // sixteen of a part, more than code has calls: a list that grows copies its keys, into
    // memory first touched then. Room never used is never touched.
    constexpr std::size_t LeastRun = 4096, Room = 16384;
    const TTargetKeys blockKeys{TSegmentMap()};
    std::optional<TTargetKeys> plainKeys;
    const auto visit = [&](std::size_t, const tWordRun& run, const tBlock* block, unsigned w) {
        tOfThread& mine = ofThread[w];
        if (mine.Keys.capacity() == 0)
            mine.Keys.reserve(Room);
        if (!block) {
            plainKeys->Append(run, false, nullptr, mine.Keys, mine.Scratch);
        } else {
            const std::optional<tSegment> segment = blockSegment(*block);
            blockKeys.Append(run, true, segment ? &*segment : nullptr, mine.Keys, mine.Scratch);
        }
    };
    tPassLayout layout;
    // A key for about one word in 25 of code: the pass does about twice a scan's work, and the
    // writing that follows uses the threads that it started.
    tPassOptions options{.Unpack = unpack, .Order = tWordOrder::BigEndian};
    options.PiecesPerThread = 4;
    options.PartVisited = [&](unsigned w) {
        tOfThread& mine = ofThread[w];
        if (mine.Keys.size() >= LeastRun)
            mine.Runs.Add(std::move(mine.Keys), mine.Sorting);
    };
    PassOverImage(
        romInfo, options, workers, visit,
        [&](const std::vector<tBlock>& blocks) { plainKeys.emplace(plainSegments(blocks)); },
        layout);
    tTargetKeyRuns keys;
    for (tOfThread& mine : ofThread) {
        // What the last small parts left.
        mine.Runs.Add(std::move(mine.Keys), mine.Sorting);
        for (tTargetKeyRuns::tRun& run : mine.Runs.Runs)
            keys.Runs.push_back(std::move(run));
    }
    return keys;
}

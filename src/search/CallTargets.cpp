#include "search/CallTargets.h"

#include <algorithm>
#include <array>
#include <atomic>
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
// a game's calls reach a few megabytes), the buckets are of about equal size. Each bucket is then
// sorted on one thread, in its own cache.
constexpr std::size_t BucketKeys = 2048;
constexpr std::size_t MaxBuckets = 1024;
constexpr std::size_t Samples = 4096;
// A thread takes part for every this many parts or buckets: each is a few microseconds of work.
constexpr std::size_t PartsPerThread = 8;

constexpr std::uint32_t TargetOf(std::uint32_t key) {
    return key & ~std::uint32_t{3};
}

// The bucket of each key: the number of splitters at or below its target. The span of the
// splitters is cut into at most 65,536 cells of a power of two bytes, and a table gives for each
// cell the first splitter in it or past it: a key's bucket is that of its cell unless splitters
// share the cell, when it is found among those by binary search. The cells follow the splitters,
// not the address space: a game's calls reach a few megabytes, where 16 bits of the address would
// leave many splitters to each cell.
class TBucketsOfKeys {
public:
    explicit TBucketsOfKeys(std::vector<std::uint32_t> splitters)
        : splitters_(std::move(splitters)) {
        if (!splitters_.empty()) {
            base_ = splitters_.front();
            while (((splitters_.back() - base_) >> shift_) >= MaxCells - 3)
                ++shift_;
            // Cell 0 holds the targets below the first splitter, the last those past the last
            // splitter's cell.
            last_ = 2 + ((splitters_.back() - base_) >> shift_);
        }
        first_.resize(std::size_t{last_} + 2);
        std::size_t s = 0;
        for (std::size_t c = 0; c < first_.size(); ++c) {
            while (s < splitters_.size() && CellOf(splitters_[s]) < c)
                ++s;
            first_[c] = static_cast<std::uint16_t>(s);
        }
    }
    std::size_t Count() const { return splitters_.size() + 1; }
    std::uint32_t Splitter(std::size_t b) const { return splitters_[b]; }

    std::size_t BucketOf(std::uint32_t key) const {
        const std::uint32_t target = TargetOf(key);
        const std::uint32_t cell = CellOf(target);
        const std::size_t first = first_[cell], last = first_[cell + 1];
        if (first == last)
            return first;
        return static_cast<std::size_t>(
            std::upper_bound(splitters_.begin() + first, splitters_.begin() + last, target) -
            splitters_.begin());
    }

private:
    static constexpr std::uint32_t MaxCells = 1u << 16;
    std::uint32_t CellOf(std::uint32_t target) const {
        if (target < base_)
            return 0;
        return std::min(1 + ((target - base_) >> shift_), last_);
    }

    std::vector<std::uint32_t> splitters_; // ascending targets: bucket b holds [b-1, b)
    std::uint32_t base_ = 0, shift_ = 0, last_ = 0;
    std::vector<std::uint16_t> first_; // fewer than 65,536 buckets: a bucket's number fits
};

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

// Splitters for buckets of about BucketKeys keys, from the lists' sample or, without one, from a
// sample of every so many keys of the lists one after another, each list's taken on one thread.
std::vector<std::uint32_t> Splitters(const tTargetKeyLists& keys, std::size_t count,
                                     TWorkers& workers) {
    const std::size_t buckets = std::clamp<std::size_t>(count / BucketKeys, 1, MaxBuckets);
    if (buckets == 1)
        return {};
    std::vector<std::uint32_t> sample;
    if (!keys.Sample.empty()) {
        // Every so many of the pass's sample, which can be a large one.
        const std::size_t step = std::max<std::size_t>(keys.Sample.size() / Samples, 1);
        sample.reserve(keys.Sample.size() / step + 1);
        for (std::size_t k = 0; k < keys.Sample.size(); k += step)
            sample.push_back(keys.Sample[k]);
    } else {
        const std::vector<std::vector<std::uint32_t>>& lists = keys.Lists;
        const std::size_t step = std::max<std::size_t>(count / Samples, 1);
        std::vector<std::size_t> before(lists.size() + 1, 0);
        for (std::size_t p = 0; p < lists.size(); ++p)
            before[p + 1] = before[p] + lists[p].size();
        sample.resize(before.back() / step + 1);
        workers.Run(
            lists.size(),
            [&](std::size_t p, unsigned) {
                const std::size_t first = (before[p] + step - 1) / step;
                for (std::size_t k = first; k * step < before[p + 1]; ++k)
                    sample[k] = TargetOf(lists[p][k * step - before[p]]);
            },
            PartsPerThread);
        sample.resize((before.back() + step - 1) / step);
    }
    std::vector<std::uint32_t> other(sample.size());
    SortKeys(sample.data(), sample.size(), 0, std::uint64_t{1} << 30, other.data());
    std::vector<std::uint32_t> splitters;
    for (std::size_t b = 1; b < buckets; ++b)
        splitters.push_back(sample[b * sample.size() / buckets]);
    return splitters;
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

struct TTargetBuckets::tLayout {
    explicit tLayout(std::vector<std::uint32_t> splitters) : Buckets(std::move(splitters)) {}
    TBucketsOfKeys Buckets;
    // Each group's keys, bucket by bucket, and where each of its buckets begins (and the last
    // ends) in them.
    struct tPart {
        std::unique_ptr<std::uint32_t[]> Keys;
        std::vector<std::uint32_t> Start;
    };
    std::vector<tPart> Parts;
    std::vector<std::size_t> Total; // the keys of the buckets before each, over all parts
};

TTargetBuckets::TTargetBuckets(tTargetKeyLists& keys, TWorkers& workers) {
    std::vector<std::vector<std::uint32_t>>& lists = keys.Lists;
    std::size_t count = 0;
    for (const std::vector<std::uint32_t>& list : lists)
        count += list.size();
    layout_ = std::make_unique<tLayout>(Splitters(keys, count, workers));
    keys.Sample = {};
    const TBucketsOfKeys& buckets = layout_->Buckets;
    const std::size_t bucketCount = buckets.Count();
    // The keys are laid out in groups, a few for each thread, each of many more keys than there
    // are buckets: laying out a group costs as much as the buckets, however few its keys. A
    // large list is cut into groups, small lists one after another share one. A group is best
    // laid out by the thread whose number its first list has, which filled that list: its keys
    // are most likely still in that thread's cache, and reading keys that other threads wrote
    // cost several nanoseconds each. The keys of a group are read where they lie.
    const std::size_t least =
        std::max(count / (4 * std::size_t{workers.Count()}), 16 * std::size_t{MaxBuckets});
    struct tGroup {
        std::size_t Owner = 0;
        std::vector<std::span<const std::uint32_t>> Keys;
        std::size_t Count = 0;
    };
    std::vector<tGroup> groups;
    std::optional<tGroup> shared; // small lists so far
    for (std::size_t p = 0; p < lists.size(); ++p) {
        const std::span<const std::uint32_t> list(lists[p]);
        if (list.size() < least) {
            if (!shared)
                shared = tGroup{p, {}, 0};
            shared->Keys.push_back(list);
            shared->Count += list.size();
            if (shared->Count >= least) {
                groups.push_back(std::move(*shared));
                shared.reset();
            }
            continue;
        }
        const std::size_t cuts = list.size() / least;
        for (std::size_t c = 0; c < cuts; ++c) {
            const std::size_t begin = list.size() * c / cuts, end = list.size() * (c + 1) / cuts;
            groups.push_back({p, {list.subspan(begin, end - begin)}, end - begin});
        }
    }
    if (shared)
        groups.push_back(std::move(*shared));
    std::vector<tLayout::tPart>& laidOut = layout_->Parts;
    laidOut.resize(groups.size());
    // Each item of the job takes one group: one of its thread's own while any is left, or else
    // the first left.
    std::vector<std::atomic<bool>> taken(groups.size());
    const auto take = [&](std::size_t g) { return !taken[g].load() && !taken[g].exchange(true); };
    std::vector<std::vector<std::size_t>> owned(workers.Count());
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (groups[g].Owner < owned.size())
            owned[groups[g].Owner].push_back(g);
    std::vector<std::vector<std::uint32_t>> nextOf(workers.Count());
    // On the threads that the pass started: each more would cost about what its share saves, to
    // start and to end (tens of microseconds on some virtual machines).
    const std::size_t groupsPerThread =
        std::max<std::size_t>(laidOut.size() / workers.Started(), 1);
    workers.Run(
        laidOut.size(),
        [&](std::size_t, unsigned w) {
            std::size_t g = groups.size();
            for (const std::size_t own : owned[w])
                if (take(own)) {
                    g = own;
                    break;
                }
            if (g == groups.size())
                for (g = 0; !take(g); ++g) {
                }
            const tGroup& group = groups[g];
            tLayout::tPart& part = laidOut[g];
            part.Start.assign(bucketCount + 1, 0);
            for (const std::span<const std::uint32_t> from : group.Keys)
                for (const std::uint32_t key : from)
                    ++part.Start[buckets.BucketOf(key) + 1];
            for (std::size_t b = 0; b < bucketCount; ++b)
                part.Start[b + 1] += part.Start[b];
            std::vector<std::uint32_t>& next = nextOf[w];
            next.assign(part.Start.begin(), part.Start.end() - 1);
            // Each group's room is taken by the thread that fills it, from its own heap: one new
            // array of all the keys took its pages on every thread at once, each under the one lock
            // of the page table that maps its 2 MiB, and the threads waited on each other.
            part.Keys = std::make_unique_for_overwrite<std::uint32_t[]>(group.Count);
            std::uint32_t* const laid = part.Keys.get();
            for (const std::span<const std::uint32_t> from : group.Keys)
                for (const std::uint32_t key : from)
                    laid[next[buckets.BucketOf(key)]++] = key;
        },
        groupsPerThread);
    lists = {};
    std::vector<std::size_t>& total = layout_->Total;
    total.assign(bucketCount + 1, 0);
    for (const tLayout::tPart& part : laidOut)
        for (std::size_t b = 0; b < bucketCount; ++b)
            total[b + 1] += part.Start[b + 1] - part.Start[b];
    for (std::size_t b = 0; b < bucketCount; ++b)
        total[b + 1] += total[b];
}

TTargetBuckets::TTargetBuckets(TTargetBuckets&&) noexcept = default;
TTargetBuckets& TTargetBuckets::operator=(TTargetBuckets&&) noexcept = default;
TTargetBuckets::~TTargetBuckets() = default;

std::size_t TTargetBuckets::Buckets() const {
    return layout_->Buckets.Count();
}

std::size_t TTargetBuckets::Keys(std::size_t first, std::size_t last) const {
    return layout_->Total[last] - layout_->Total[first];
}

void TTargetBuckets::SortedKeys(std::size_t first, std::size_t last,
                                std::vector<std::uint32_t>& keys,
                                std::vector<std::uint32_t>& scratch) const {
    const std::size_t count = Keys(first, last);
    keys.resize(count);
    scratch.resize(std::max(scratch.size(), count));
    std::uint32_t* at = keys.data();
    for (std::size_t b = first; b < last; ++b) {
        std::uint32_t* const begin = at;
        for (const tLayout::tPart& part : layout_->Parts) {
            const std::uint32_t* const laid = part.Keys.get();
            at = std::copy(laid + part.Start[b], laid + part.Start[b + 1], at);
        }
        // The bucket's targets lie between the splitters about it.
        const TBucketsOfKeys& buckets = layout_->Buckets;
        const std::uint32_t low = b == 0 ? 0 : buckets.Splitter(b - 1);
        const std::uint64_t high =
            b + 1 == buckets.Count() ? std::uint64_t{1} << 32 : std::uint64_t{buckets.Splitter(b)};
        SortKeys(begin, static_cast<std::size_t>(at - begin), low, (high - low + 3) / 4,
                 scratch.data());
    }
}

tCallTargets TTargetKeys::Count(tTargetKeyLists& lists, TWorkers& workers) {
    const TTargetBuckets buckets(lists, workers);
    std::vector<std::vector<tCallTarget>> ofBucket(buckets.Buckets());
    std::vector<std::vector<std::uint32_t>> keys(workers.Count()), scratch(workers.Count());
    workers.Run(
        buckets.Buckets(),
        [&](std::size_t b, unsigned w) {
            buckets.SortedKeys(b, b + 1, keys[w], scratch[w]);
            TTargetBuckets::ForEachTarget(keys[w],
                                          [&](const tCallTarget& t) { ofBucket[b].push_back(t); });
        },
        PartsPerThread);
    tCallTargets targets;
    for (const std::vector<tCallTarget>& some : ofBucket)
        targets.insert(targets.end(), some.begin(), some.end());
    return targets;
}

tTargetKeyLists
CallTargetKeysOf(const tRomInfo& romInfo, bool unpack, TWorkers& workers,
                 const std::function<TSegmentMap(const std::vector<tBlock>&)>& plainSegments,
                 const std::function<std::optional<tSegment>(const tBlock&)>& blockSegment) {
    // Each thread's keys in one list, its sample of them and its scratch, apart from the other
    // threads' in a cache line of their own: each key written moves the end of its list.
    struct alignas(64) tOfThread {
        std::vector<std::uint32_t> Keys, Sample, Scratch;
    };
    std::vector<tOfThread> ofThread(workers.Count());
    // A list begins with room for one word in sixteen of a thread's share of the image, more
    // than code has calls: a list that grows copies its keys, into memory first touched then.
    // Room never used is never touched.
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(romInfo.Size / 64 / workers.Count(), std::uint64_t{1} << 20));
    const TTargetKeys blockKeys{TSegmentMap()};
    std::optional<TTargetKeys> plainKeys;
    const auto visit = [&](std::size_t, const tWordRun& run, const tBlock* block, unsigned w) {
        tOfThread& mine = ofThread[w];
        std::vector<std::uint32_t>& list = mine.Keys;
        if (list.capacity() == 0)
            list.reserve(room);
        const std::size_t before = list.size();
        if (!block) {
            plainKeys->Append(run, false, nullptr, list, mine.Scratch);
        } else {
            const std::optional<tSegment> segment = blockSegment(*block);
            blockKeys.Append(run, true, segment ? &*segment : nullptr, list, mine.Scratch);
        }
        constexpr std::size_t Step = tTargetKeyLists::SampleStep;
        for (std::size_t k = (before + Step - 1) / Step * Step; k < list.size(); k += Step)
            mine.Sample.push_back(TargetOf(list[k]));
    };
    tPassLayout layout;
    // A key for about one word in 25 of code: the pass does about twice a scan's work, and the
    // layout and the writing that follow use the threads that it started.
    tPassOptions options{.Unpack = unpack, .Order = tWordOrder::BigEndian};
    options.PiecesPerThread = 4;
    PassOverImage(
        romInfo, options, workers, visit,
        [&](const std::vector<tBlock>& blocks) { plainKeys.emplace(plainSegments(blocks)); },
        layout);
    tTargetKeyLists keys;
    for (tOfThread& mine : ofThread) {
        keys.Lists.push_back(std::move(mine.Keys));
        keys.Sample.insert(keys.Sample.end(), mine.Sample.begin(), mine.Sample.end());
    }
    return keys;
}

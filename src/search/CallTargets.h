#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rom/RomLoader.h"
#include "rom/Segments.h"
#include "search/ImageRuns.h"
#include "search/LargeArrays.h"

// A target of J and JAL words, with the number of each that reach it.
struct tCallTarget {
    std::uint32_t Target = 0;
    std::uint32_t Jal = 0;
    std::uint32_t J = 0;
    bool operator==(const tCallTarget&) const = default;
};

using tCallTargets = std::vector<tCallTarget, TLargeArrayAllocator<tCallTarget>>;

// A target that overlays share, counted for one segment: the calls from within a segment whose
// RAM range holds it are that segment's; the others are counted without a segment.
struct tSegmentTarget {
    tCallTarget Counts;
    const tSegment* Segment = nullptr; // null: called from outside the overlays that hold it
    std::optional<std::size_t> Row;    // the table row that names it, if any
    // With references: the words that hold its address, and the lui/addiu or ori pairs that
    // make it.
    std::uint32_t Ptr = 0, HiLo = 0;
};

class TWorkers;

// The keys of J and JAL words (see TTargetKeys) in runs, each sorted by target (the keys of one
// target together, in no set order), in no set order among themselves.
struct tTargetKeyRuns {
    struct tRun {
        std::vector<std::uint32_t> Keys;
        // The target of every SampleStep-th key, from the first: where to look for a target in
        // the run without reading all of it, and a sample of the targets.
        std::vector<std::uint32_t> Every;
    };
    static constexpr std::size_t SampleStep = 64;
    std::vector<tRun> Runs;

    // Sorts `keys` (emptied) into a run of its own, unless it holds none; `scratch` is room
    // kept from one call to the next.
    void Add(std::vector<std::uint32_t>&& keys, std::vector<std::uint32_t>& scratch);
};

// The keys of every J and JAL word of the image named by `romInfo` (see TTargetKeys): with
// `unpack` the words of the blocks' unpacked bytes in the place of their packed ones. Once the
// blocks are known, `plainSegments(blocks)` gives the segments that map the plain bytes;
// `blockSegment(block)` gives the segment that maps a block's unpacked bytes, if any. Each
// thread sorts the keys of the parts it read while they are in its cache.
tTargetKeyRuns
CallTargetKeysOf(const tRomInfo& romInfo, bool unpack, TWorkers& workers,
                 const std::function<TSegmentMap(const std::vector<tBlock>&)>& plainSegments,
                 const std::function<std::optional<tSegment>(const tBlock&)>& blockSegment);

// The keys of the J and JAL words of an image (see TTargetKeys) in buckets of consecutive
// targets, of about equal size however the targets lie, cut by splitters taken from the runs'
// samples: the buckets in order, each sorted, give the targets in ascending order. Nothing is
// moved to make them: a bucket's keys are gathered from the runs when they are asked for, so that
// buckets can be sorted on several threads at once, each in its own cache.
class TTargetBuckets {
public:
    // The keys of `keys` (moved from).
    explicit TTargetBuckets(tTargetKeyRuns&& keys);
    TTargetBuckets(TTargetBuckets&&) noexcept;
    TTargetBuckets& operator=(TTargetBuckets&&) noexcept;
    ~TTargetBuckets();

    std::size_t Buckets() const;
    // The number of keys in all the buckets, and in the buckets [first, last).
    std::size_t Keys() const;
    std::size_t Keys(std::size_t first, std::size_t last) const;
    // The keys of the buckets [first, last) sorted by target, into `keys` (their size made the
    // number of keys); `scratch` is room kept from one call to the next.
    void SortedKeys(std::size_t first, std::size_t last, std::vector<std::uint32_t>& keys,
                    std::vector<std::uint32_t>& scratch) const;

    // Calls `f(target)` for the targets of `sorted` keys, in ascending order, each once with the
    // number of its JAL and J words.
    template <typename tF>
    static void ForEachTarget(std::span<const std::uint32_t> sorted, tF&& f) {
        if (sorted.empty())
            return;
        tCallTarget t{sorted.front() & ~std::uint32_t{3}, 0, 0};
        for (const std::uint32_t key : sorted) {
            const std::uint32_t target = key & ~std::uint32_t{3};
            if (target != t.Target) {
                f(static_cast<const tCallTarget&>(t));
                t = {target, 0, 0};
            }
            // A key's lowest bit tells a JAL word.
            t.Jal += key & 1;
            t.J += ~key & 1;
        }
        f(static_cast<const tCallTarget&>(t));
    }

private:
    struct tLayout;
    std::unique_ptr<tLayout> layout_;
};

// The targets of J and JAL words. A word's target is the top four bits of the delay slot's RAM
// address (the word after the call site) when the call site lies in a segment, or of the
// console's cached memory (0x8) when it does not, and the word's low 26 bits shifted left by two.
// Each word gives a key: its target with the lowest bit set for a JAL word.
class TTargetKeys {
public:
    // `segments` maps the plain bytes of the image.
    explicit TTargetKeys(TSegmentMap segments) : segments_(std::move(segments)) {}

    // Appends the keys of the J and JAL words of `run` to `keys`: a run of plain words mapped
    // by the segments or, `inBlock`, of a block's unpacked bytes, mapped by `blockSegment` (null:
    // unmapped). `scratch` is room kept from one run to the next. Safe on several threads at once.
    void Append(const tWordRun& run, bool inBlock, const tSegment* blockSegment,
                std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& scratch) const;

    // The targets of all the keys of `keys` (moved from), in ascending order, each once with the
    // number of its JAL and J words: every bucket's targets of TTargetBuckets.
    static tCallTargets Count(tTargetKeyRuns&& keys, TWorkers& workers);

private:
    TSegmentMap segments_;
};

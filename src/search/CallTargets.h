#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

class TWorkers;

// The keys of the J and JAL words of an image (see TTargetKeys), laid out bucket by bucket: the
// keys of a bucket share their top bits, so the buckets in order, each sorted, give the targets in
// ascending order. The buckets can be taken on several threads at once, each by one.
class TTargetBuckets {
public:
    static constexpr unsigned BucketBits = 10;
    static constexpr std::size_t Buckets = std::size_t{1} << BucketBits;

    // The keys of `parts` (emptied), laid out on the threads of `workers`.
    TTargetBuckets(std::vector<std::vector<std::uint32_t>>& parts, TWorkers& workers);

    // The number of keys in the buckets [first, last).
    std::size_t Keys(std::size_t first, std::size_t last) const;
    // Appends the targets of the keys of `bucket` to `out`, in ascending order, each once with the
    // number of its JAL and J words. `scratch` is room kept from one bucket to the next.
    void AppendTargets(std::size_t bucket, std::vector<tCallTarget>& out,
                       std::vector<std::uint32_t>& scratch) const;

private:
    // A part's keys, bucket by bucket, and where each bucket's begin.
    struct tPart {
        std::vector<std::uint32_t> Keys;
        std::vector<std::uint32_t> Start;
    };
    std::vector<tPart> parts_;
    std::vector<std::size_t> total_; // the keys of the buckets before each, over all parts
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

    // The targets of all the keys of `parts` (emptied), in ascending order, each once with the
    // number of its JAL and J words: every bucket's targets of TTargetBuckets.
    static tCallTargets Count(std::vector<std::vector<std::uint32_t>>& parts, TWorkers& workers);

private:
    TSegmentMap segments_;
};

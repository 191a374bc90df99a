#pragma once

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
    // number of its JAL and J words.
    static tCallTargets Count(std::vector<std::vector<std::uint32_t>>& parts, TWorkers& workers);

private:
    TSegmentMap segments_;
};

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rom/Segments.h"
#include "search/ImageRuns.h"

// A target of J and JAL words, with the number of each that reach it.
struct tCallTarget {
    std::uint32_t Target = 0;
    std::uint32_t Jal = 0;
    std::uint32_t J = 0;
    bool operator==(const tCallTarget&) const = default;
};

// Counts the targets of every J and JAL word of the runs it is given. A word's target is the top
// four bits of the delay slot's RAM address (the word after the call site) when the call site
// lies in a segment, or of the console's cached memory (0x8) when it does not, and the word's low
// 26 bits shifted left by two.
class TTargetCounter {
public:
    // `segments` maps the plain bytes; `blockSegments[b]`, if set, the unpacked bytes of block b.
    TTargetCounter(TSegmentMap segments, std::vector<std::optional<tSegment>> blockSegments)
        : segments_(std::move(segments)), blockSegments_(std::move(blockSegments)) {}
    void SetSegments(TSegmentMap segments, std::vector<std::optional<tSegment>> blockSegments) {
        segments_ = std::move(segments);
        blockSegments_ = std::move(blockSegments);
    }

    void Count(const tWordRun& run);
    // The targets in ascending order, each once.
    std::vector<tCallTarget> Targets();

private:
    TSegmentMap segments_;
    std::vector<std::optional<tSegment>> blockSegments_;
    // The target, its lowest bit set for a JAL word, one entry a word: sorted once at the end.
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint32_t> candidates_;
};

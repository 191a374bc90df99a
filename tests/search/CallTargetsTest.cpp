// The counting of call targets from the keys of J and JAL words: the same targets and counts as a
// map of them, however the targets lie, however many threads, and buckets of about equal size.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "search/CallTargets.h"
#include "search/Workers.h"

namespace {

using tParts = std::vector<std::vector<std::uint32_t>>;

// The keys' targets counted one by one, in the order of a plain sort.
std::vector<tCallTarget> Counted(const tParts& parts) {
    std::vector<std::uint32_t> keys;
    for (const std::vector<std::uint32_t>& part : parts)
        keys.insert(keys.end(), part.begin(), part.end());
    std::sort(keys.begin(), keys.end());
    std::vector<tCallTarget> out;
    for (const std::uint32_t key : keys) {
        if (out.empty() || out.back().Target != (key & ~3u))
            out.push_back({key & ~3u, 0, 0});
        ++((key & 1) ? out.back().Jal : out.back().J);
    }
    return out;
}

std::uint32_t Key(std::uint32_t target, bool jal) {
    return (target & ~3u) | (jal ? 1 : 0);
}

struct tKeyCase {
    std::string Name;
    tParts Parts;
};

// Keys as images give them: most calls reach a few megabytes of code, a few functions are called
// from everywhere, data words that look like calls reach anywhere in the address space.
std::vector<tKeyCase> KeyCases() {
    std::mt19937 random(16);
    std::vector<tKeyCase> cases;
    cases.push_back({"no keys", {{}, {}}});
    cases.push_back({"one key", {{}, {Key(0x80001234, true)}, {}}});
    cases.push_back(
        {"the lowest and the highest targets",
         {{Key(0, true), Key(0xFFFFFFFC, false), Key(0, false)}, {Key(0xFFFFFFFC, true)}}});
    {
        // One function called 100,000 times, by J and JAL words.
        tParts parts(5);
        for (std::uint32_t i = 0; i < 100000; ++i)
            parts[i % 5].push_back(Key(0x80246000, i % 3 != 0));
        cases.push_back({"one target", parts});
    }
    {
        tParts parts(37);
        for (std::uint32_t i = 0; i < 300000; ++i) {
            std::uint32_t target;
            switch (random() % 10) {
            case 0: // a few hot functions
                target = 0x80000400 + 0x40 * (random() % 8);
                break;
            case 1: // data: anywhere
                target = static_cast<std::uint32_t>(random());
                break;
            default: // 4 MiB of code
                target = 0x80000000 + (random() % 0x400000);
            }
            parts[(i / 1000) % parts.size()].push_back(Key(target, random() % 4 != 0));
        }
        parts[3].clear(); // parts without keys between others
        parts[20].clear();
        cases.push_back({"code, hot functions and data", parts});
    }
    {
        // More keys than the buckets are meant to hold: the buckets grow.
        tParts parts(16);
        for (std::uint32_t i = 0; i < 2500000; ++i)
            parts[random() % parts.size()].push_back(
                Key(0x80000000 | (random() & 0x0FFFFFFF), random() % 2 == 0));
        cases.push_back({"2.5 million keys over the cached memory", parts});
    }
    return cases;
}

// The parts' keys as the runs of a pass, one a part.
tTargetKeyRuns RunsOf(const tParts& parts) {
    tTargetKeyRuns runs;
    std::vector<std::uint32_t> scratch;
    for (std::vector<std::uint32_t> part : parts)
        runs.Add(std::move(part), scratch);
    return runs;
}

TEST(CallTargets, TheCountsOfAPlainSort) {
    for (const tKeyCase& c : KeyCases()) {
        const std::vector<tCallTarget> expected = Counted(c.Parts);
        // The keys in runs as the parts hold them, and all in one run.
        tParts together(1);
        for (const std::vector<std::uint32_t>& part : c.Parts)
            together[0].insert(together[0].end(), part.begin(), part.end());
        for (const tParts* parts : {&c.Parts, static_cast<const tParts*>(&together)}) {
            for (const unsigned threads : {1u, 3u, 8u}) {
                SCOPED_TRACE(c.Name + ", " + std::to_string(parts->size()) + " runs, " +
                             std::to_string(threads) + " threads");
                TWorkers workers(threads);
                const tCallTargets targets = TTargetKeys::Count(RunsOf(*parts), workers);
                ASSERT_EQ(targets.size(), expected.size());
                EXPECT_TRUE(std::equal(targets.begin(), targets.end(), expected.begin()));
            }
        }
    }
}

TEST(CallTargets, BucketsAreOfAboutEqualSizeWhereverTheTargetsLie) {
    std::mt19937 random(17);
    // 400,000 calls: nine in ten to 256 KiB of code, the rest anywhere; then all of them to 64 KiB;
    // then 69 parts alike, each calling 1,000 functions over 64 MiB in turn, as many times each
    // (their runs' samples are alike too).
    for (const std::uint32_t codeSize : {0x40000u, 0x10000u, 0u}) {
        tParts parts(codeSize != 0 ? 40 : 69);
        if (codeSize != 0) {
            for (std::uint32_t i = 0; i < 400000; ++i) {
                const std::uint32_t target = random() % 10 != 0 || codeSize == 0x10000
                                                 ? 0x80100000 + random() % codeSize
                                                 : static_cast<std::uint32_t>(random());
                parts[i % parts.size()].push_back(Key(target, true));
            }
        } else {
            for (std::vector<std::uint32_t>& part : parts)
                for (std::uint32_t i = 0; i < 24576; ++i)
                    part.push_back(Key(0x80000400 + (i % 1000) * 0x10640, i % 2 == 0));
        }
        const TTargetBuckets buckets(RunsOf(parts));
        ASSERT_GT(buckets.Buckets(), std::size_t{64});
        EXPECT_EQ(buckets.Keys(0, buckets.Buckets()), buckets.Keys());
        const std::size_t average = buckets.Keys() / buckets.Buckets();
        std::size_t largest = 0;
        for (std::size_t b = 0; b < buckets.Buckets(); ++b)
            largest = std::max(largest, buckets.Keys(b, b + 1));
        EXPECT_LE(largest, 4 * average) << std::hex << codeSize;
        // And the buckets in order, each sorted, are the keys in order of their targets.
        std::vector<std::uint32_t> keys, scratch;
        buckets.SortedKeys(0, buckets.Buckets(), keys, scratch);
        EXPECT_EQ(keys.size(), buckets.Keys());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](std::uint32_t a, std::uint32_t b) {
            return (a >> 2) < (b >> 2);
        }));
    }
}

} // namespace

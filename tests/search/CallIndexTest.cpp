#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "search/CallIndex.h"

namespace {

// The first test finds the same words in the build for this machine (with AVX2 where it has it)
// as in the build for every machine, for lengths around the vector widths, tests that almost
// nothing passes, that a few pass, and that every word passes.
TEST(CallIndex, CandidatesAreTheSameInEveryBuild) {
    std::mt19937 random(3);
    std::vector<std::uint8_t> block(4 * 15360);
    for (auto& b : block)
        b = static_cast<std::uint8_t>(random());
    struct tCase {
        std::uint32_t Mask, Pattern;
    };
    const tCase cases[] = {
        {0xFFFFFFFF, 0x12345678}, // nearly nothing
        {0x000000F8, 0x00000008}, // the opcode byte of stored N64 words: about 1 in 32
        {0x0000E0F8, 0x00000008}, // about 1 in 256
        {0x00000003, 0x00000001}, // 1 in 4
        {0, 0},                   // everything
    };
    // A few of the words the narrow tests look for.
    for (std::size_t at = 0; at + 4 <= block.size(); at += 4 * (1 + random() % 50)) {
        const std::uint32_t group = 0x00000008u | (static_cast<std::uint32_t>(random()) & ~0xE0F8u);
        std::memcpy(block.data() + at, &group, 4);
    }
    for (const tCase& c : cases) {
        for (const std::size_t words : {0, 1, 31, 32, 33, 95, 15360}) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.Mask << std::dec << " " << words);
            std::vector<std::uint32_t> best(words + 2), baseline(words + 2), expected;
            for (std::size_t i = 0; i < words; ++i) {
                std::uint32_t group;
                std::memcpy(&group, block.data() + 4 * i, 4);
                if ((group & c.Mask) == c.Pattern)
                    expected.push_back(static_cast<std::uint32_t>(i));
            }
            best.resize(FindCandidates(block.data(), words, c.Mask, c.Pattern, best.data(),
                                       tCandidateBuild::ForThisMachine));
            baseline.resize(FindCandidates(block.data(), words, c.Mask, c.Pattern, baseline.data(),
                                           tCandidateBuild::Baseline));
            EXPECT_EQ(best, expected);
            EXPECT_EQ(baseline, expected);
        }
    }
}

} // namespace

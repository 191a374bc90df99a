/*
 * Rows that other tests trust are compared with the raw words of the overlay image and with the
 * symbol list. The image, sections, call rows, reference rows and symbols are loaded once into one
 * shared fixture, which the tests only read. File offsets are turned into RAM addresses through
 * the section that holds them, because the three overlays share one address range and an address
 * alone does not tell which of them is meant. Calls are decoded from their jump words, and
 * references from a plain pointer word or a lui with its addiu or ori.
 */
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/OverlayOracle.h"
#include "support/TestSupport.h"

// The overlay fixture's oracle against its own image: each row says what the image's words are,
// decoded here by hand, so that a test which trusts the rows stands on the bytes.
namespace {

struct tFixture {
    std::string Image;
    std::vector<tOverlaySection> Sections;
    std::vector<tExpectedCall> Calls;
    std::vector<tExpectedRef> Refs;
    // symbol_addrs.txt: name -> (address, file offset, size) of each function of that name.
    struct tFunction {
        std::uint32_t Address, Rom, Size;
    };
    // A multimap, since a static function of one name can stand in several overlays, each at its
    // own file offset.
    std::multimap<std::string, tFunction> Functions;

    // Reads big-endian: bytes 80 00 04 00 give 0x80000400. The checks record a failure but do not
    // stop the read, so callers must pass an offset with four bytes left in the image.
    std::uint32_t Word(std::uint32_t offset) const {
        EXPECT_EQ(offset % 4, 0u);
        EXPECT_LE(offset + 4, Image.size());
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = w << 8 | static_cast<std::uint8_t>(Image[offset + i]);
        return w;
    }
    // The reference points into Sections, so it holds as long as that vector is unchanged. An
    // unknown name throws, which fails the running test.
    const tOverlaySection& Section(const std::string& name) const {
        const auto it = std::find_if(Sections.begin(), Sections.end(),
                                     [&](const tOverlaySection& s) { return s.Name == name; });
        if (it == Sections.end())
            throw std::runtime_error("no section " + name);
        return *it;
    }
    // Whether symbol_addrs.txt has a function `name` at `address` stored in `section`, and,
    // where `within` is given, holding that file offset.
    bool HasFunction(const std::string& name, std::uint32_t address, const std::string& section,
                     std::optional<std::uint32_t> within = std::nullopt) const {
        const tOverlaySection& s = Section(section);
        const auto [first, last] = Functions.equal_range(name);
        // The lower bound is tested before the subtraction, as unsigned values would wrap. The
        // function must lie equally deep in file and RAM: in .ovl_b, file offset 0x9040 goes with
        // 0x80400040. That ties an address shared by all overlays to one section.
        return std::any_of(first, last, [&](const auto& entry) {
            const tFunction& f = entry.second;
            return f.Address == address && f.Rom >= s.Rom && f.Rom - s.Rom < s.Size &&
                   f.Rom - s.Rom == address - s.Ram &&
                   (!within || (*within >= f.Rom && *within - f.Rom < f.Size));
        });
    }
};

const tFixture& Fixture() {
    // Built on the first call and kept for the whole run. If loading throws, the static stays
    // uninitialised and the next call tries again.
    static const tFixture fixture = [] {
        tFixture f;
        f.Image = ReadFileBytes(OverlayDir() + "/overlay.z64");
        f.Sections = OverlaySections();
        f.Calls = ExpectedOverlayCalls();
        f.Refs = ExpectedOverlayRefs();
        std::ifstream in(OverlayDir() + "/symbol_addrs.txt");
        // The whole line must match, with upper-case hex digits and exactly eight of them in the
        // address; any other line, even a blank one, throws instead of being skipped.
        const std::regex row(
            R"(^(\S+) = 0x([0-9A-F]{8}); // type:func rom:0x([0-9A-F]+) size:0x([0-9A-F]+)$)");
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, row))
                throw std::runtime_error("symbol_addrs.txt: \"" + line + "\"");
            f.Functions.insert({m[1],
                                {static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 16)),
                                 static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16)),
                                 static_cast<std::uint32_t>(std::stoul(m[4], nullptr, 16))}});
        }
        return f;
    }();
    return fixture;
}

// Needs an offset inside the section: 0x9010 in .ovl_b gives 0x80400010.
std::uint32_t RamOf(const tOverlaySection& s, std::uint32_t offset) {
    return s.Ram + (offset - s.Rom);
}

// The end is exclusive: .main holds 0x1000 to 0x167F, not 0x1680. Comparing the distance with the
// size avoids a sum that could overflow.
bool HoldsOffset(const tOverlaySection& s, std::uint32_t offset) {
    return offset >= s.Rom && offset - s.Rom < s.Size;
}

// An overlay address can be true for all three overlays, so callers pick the section first.
bool HoldsAddress(const tOverlaySection& s, std::uint32_t address) {
    return address >= s.Ram && address - s.Ram < s.Size;
}

TEST(OverlayFixture, SectionsAreTheMainCodeAndThreeOverlaysAtOneAddress) {
    const tFixture& f = Fixture();
    const std::vector<tOverlaySection> want = {{".main", 0x1000, 0x80000400, 0x680},
                                               {".ovl_a", 0x8000, 0x80400000, 0x2A0},
                                               {".ovl_b", 0x9000, 0x80400000, 0x2A0},
                                               {".ovl_c", 0xA000, 0x80400000, 0x2E0}};
    EXPECT_EQ(f.Sections, want);
    EXPECT_EQ(f.Image.size(), 0x101000u);
}

TEST(OverlayFixture, EveryCallWordIsTheJumpItsRowNames) {
    const tFixture& f = Fixture();
    ASSERT_FALSE(f.Calls.empty());
    for (std::size_t i = 0; i < f.Calls.size(); ++i) {
        const tExpectedCall& call = f.Calls[i];
        SCOPED_TRACE(testing::Message() << "call at 0x" << std::hex << call.Offset);
        // Strictly rising offsets also rule out two rows for one site.
        if (i > 0) {
            EXPECT_LT(f.Calls[i - 1].Offset, call.Offset) << "not in file order";
        }
        const tOverlaySection& site = f.Section(call.CallerSection);
        ASSERT_TRUE(HoldsOffset(site, call.Offset));
        const std::uint32_t word = f.Word(call.Offset);
        // The top six bits are the opcode, 3 for JAL and 2 for J; a row of any kind but "JAL" is
        // held to be a J.
        EXPECT_EQ(word >> 26, call.Kind == "JAL" ? 3u : 2u);
        const std::uint32_t ram = RamOf(site, call.Offset);
        // The jump field counts words, and the top four bits come from the address after the jump.
        // Word 0x0C100010 at 0x80400000 has field 0x100010, shifted to 0x00400040, so the target
        // is 0x80400040.
        EXPECT_EQ(((ram + 4) & 0xF0000000u) | (word & 0x03FFFFFFu) << 2, call.Target);
        EXPECT_TRUE(HoldsAddress(f.Section(call.FunctionSection), call.Target));
        EXPECT_TRUE(f.HasFunction(call.Function, call.Target, call.FunctionSection));
        const auto [first, last] = f.Functions.equal_range(call.Caller);
        // The caller's name may have several entries; one of them must lie in the caller's section
        // and span the site.
        EXPECT_TRUE(std::any_of(first, last,
                                [&](const auto& entry) {
                                    return f.HasFunction(call.Caller, entry.second.Address,
                                                         call.CallerSection, call.Offset);
                                }))
            << call.Caller << " does not hold the site";
    }
}

TEST(OverlayFixture, EveryReferenceMakesItsFunctionsAddress) {
    const tFixture& f = Fixture();
    bool entryPoint = false;
    for (std::size_t i = 0; i < f.Refs.size(); ++i) {
        const tExpectedRef& ref = f.Refs[i];
        SCOPED_TRACE(testing::Message() << ref.Kind << " at 0x" << std::hex << ref.Offset);
        if (i > 0) {
            EXPECT_LT(f.Refs[i - 1].Offset, ref.Offset) << "not in file order";
        }
        EXPECT_TRUE(f.HasFunction(ref.Function, ref.Address, ref.FunctionSection));
        const std::uint32_t word = f.Word(ref.Offset);
        // A pointer is the full address in one word, so the checks of the instruction pair below
        // do not apply.
        if (ref.Kind == "PTR") {
            EXPECT_EQ(word, ref.Address);
            entryPoint = entryPoint || ref.Offset == 0x8;
            continue;
        }
        // Stops the test before the empty optional would be dereferenced.
        ASSERT_TRUE(ref.HiOffset);
        EXPECT_LT(*ref.HiOffset, ref.Offset);
        const std::uint32_t lui = f.Word(*ref.HiOffset);
        ASSERT_EQ(lui >> 26, 0x0Fu) << "no lui";
        const std::uint32_t op = word >> 26;
        ASSERT_TRUE(op == 0x09 || op == 0x0D) << "no addiu or ori";
        const std::uint32_t reg = lui >> 16 & 31;
        // The register the lui writes is in bits 16 to 20, the one the second instruction reads in
        // bits 21 to 25.
        EXPECT_EQ(word >> 21 & 31, reg) << "the low half is not added to the lui's";
        // The lui is the pair's own: no lui, addiu or ori between them writes its register.
        for (std::uint32_t at = *ref.HiOffset + 4; at < ref.Offset; at += 4) {
            const std::uint32_t between = f.Word(at);
            const std::uint32_t betweenOp = between >> 26;
            EXPECT_FALSE((betweenOp == 0x0F || betweenOp == 0x09 || betweenOp == 0x0D) &&
                         (between >> 16 & 31) == reg)
                << "the register is written at 0x" << std::hex << at;
        }
        const std::uint32_t high = (lui & 0xFFFF) << 16;
        const std::uint32_t low = word & 0xFFFF;
        // ori fills in the low half unsigned, while addiu sign-extends it, so its lui may be one
        // higher. For 0x80408010, addiu needs lui 0x8041: 0x80410000 + 0xFFFF8010 wraps to
        // 0x80408010; ori needs lui 0x8040.
        const std::uint32_t made =
            op == 0x0D ? (high | low)
                       : high + static_cast<std::uint32_t>(static_cast<std::int16_t>(low));
        EXPECT_EQ(made, ref.Address);
    }
    // Also fails when there are no reference rows, which the loop alone would let pass.
    EXPECT_TRUE(entryPoint) << "the header's entry point is no row";
}

// The overlays are one source: a call in A has the same word at the same place in B and C, and
// names B's or C's own function there (a static of the same name, a global of its own).
TEST(OverlayFixture, TheOverlaysCallsAreTheSameWords) {
    const tFixture& f = Fixture();
    const tOverlaySection& a = f.Section(".ovl_a");
    std::size_t inA = 0;
    for (const tExpectedCall& call : f.Calls) {
        if (call.CallerSection != ".ovl_a")
            continue;
        ++inA;
        for (const char* other : {".ovl_b", ".ovl_c"}) {
            SCOPED_TRACE(testing::Message() << other << ", call at 0x" << std::hex << call.Offset);
            // Same distance from the section's start: a call at 0x8010 in A is looked for at
            // 0x9010 in B and 0xA010 in C.
            const std::uint32_t there = f.Section(other).Rom + (call.Offset - a.Rom);
            EXPECT_EQ(f.Word(there), f.Word(call.Offset));
            const auto it = std::find_if(f.Calls.begin(), f.Calls.end(),
                                         [&](const tExpectedCall& c) { return c.Offset == there; });
            ASSERT_NE(it, f.Calls.end());
            EXPECT_EQ(it->CallerSection, other);
            // A call within A must become one within the other overlay; every other call must go
            // to .main, whose functions all overlays share.
            EXPECT_EQ(it->FunctionSection, call.FunctionSection == ".ovl_a" ? other : ".main");
        }
    }
    // Without a call in A the loop would have compared nothing.
    EXPECT_GT(inA, 0u);
}

} // namespace

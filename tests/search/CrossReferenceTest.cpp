/*
 * Checks how call sites in an image are tied to the functions they lie in. Randomly built symbol
 * tables go both to the index under test and to a slow row-by-row search, and the two answers must
 * agree. Session tests then load an image, read symbols and compare the resulting ROM-to-RAM
 * ranges with literal values and with objdump's sections. The last test joins both halves: offsets
 * from objdump become addresses and callers through a session's cross reference. In the session
 * tests the image is loaded first, then the symbols, and only then are segments or sites asked
 * for.
 */
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "search/CallWords.h"
#include "search/Callers.h"
#include "support/ImageForge.h"
#include "support/ObjdumpJumps.h"
#include "support/Programs.h"
#include "support/TestSupport.h"

namespace {

// The caller by the rule itself, row by row in table order: of the rows in the segment's RAM
// range and not above the site, the highest; the first of those at one address.
std::optional<TCallerIndex::tCaller> NaiveCaller(const TSortedRowList& table, std::uint32_t site,
                                                 const tSegment& segment) {
    std::optional<TCallerIndex::tCaller> best;
    std::uint32_t bestAddress = 0;
    for (std::size_t i = 0; i < table.Count(); ++i) {
        // The parser throws on a text that is no address. Such a row is skipped but still counts
        // in i, so the result stays an index into the whole table.
        std::uint32_t address = 0;
        try {
            address = ParseSymbolAddress(table[i].Caption);
        } catch (const std::exception&) {
            continue;
        }
        // The range is half-open: a segment at 0x80000010 of size 0x20 holds 0x8000002F but not
        // 0x80000030. The first comparison must come first, since the unsigned subtraction would
        // wrap for an address below the start.
        const bool inSegment =
            address >= segment.RamAddress && address - segment.RamAddress < segment.Size;
        if (!inSegment || address > site)
            continue;
        // The strict comparison keeps the earliest of rows that share an address. With rows 2 and
        // 5 both at 0x80000020 and a site at 0x80000028, row 2 is taken at offset 8 and row 5 does
        // not replace it.
        if (!best || address > bestAddress) {
            best = TCallerIndex::tCaller{i, site - address};
            bestAddress = address;
        }
    }
    return best;
}

TEST(Callers, CallerIsTheHighestRowOfTheSegmentNotAboveTheSite) {
    // The fixed seed makes a failing round come out the same on the next run.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        // Few distinct addresses, so that rows share them; some texts that are no address.
        TSortedRowList table;
        // From 0 to 11 rows, so some rounds have an empty table, for which no caller may be found.
        const int rows = static_cast<int>(random() % 12);
        // Rows near one address, or spread over ranges of 64 KiB far apart, at both ends of the
        // address space too.
        const std::uint32_t bases[] = {0x00000000, 0x7FFF0000, 0x80000000, 0x80020000, 0xFFFF0000};
        // Even rounds keep rows and segment close together, so that rows fall below, inside and
        // above the segment; odd rounds pick a base for each.
        const bool spread = round % 2 == 1;
        for (int r = 0; r < rows; ++r) {
            const std::uint32_t address =
                (spread ? bases[random() % 5] : 0x80000000) + 0x10 * (random() % 16);
            char text[16];
            // The forms vary prefix, digit case and padding; the last writes address 0 as "0x0".
            const char* forms[] = {"0x%08X", "$%08X", "0X%08x", "0x%X"};
            std::snprintf(text, sizeof text, forms[random() % 4], address);
            table.Add(random() % 10 == 0 ? "bad" : text, "f" + std::to_string(r));
        }
        const TCallerIndex index(table);
        // In an even round the segment starts between 0x80000000 and 0x80000070 and is 0x10 to
        // 0xA0 bytes long, while rows reach up to 0x800000F0.
        const tSegment segment{0x1000,
                               (spread ? bases[random() % 5] : 0x80000000) +
                                   0x10 * static_cast<std::uint32_t>(random() % 8),
                               0x10 * (1 + random() % 10)};
        // Every site of the segment, and sites of one segment over all of RAM: below, between
        // and above the rows' ranges.
        const tSegment all{0x1000, 0, 0xFFFFFFFC};
        std::vector<std::pair<std::uint32_t, const tSegment*>> sites;
        for (std::uint32_t site = segment.RamAddress; site - segment.RamAddress < segment.Size;
             site += 4)
            sites.emplace_back(site, &segment);
        // Rows lie 0 to 0xF0 above a base, so offset 8 falls among them, 0x100 is past them all
        // and 0xFFF8 is near the end of the 64 KiB.
        for (const std::uint32_t base : bases)
            for (const std::uint32_t offset : {0u, 0x8u, 0x100u, 0xFFF8u})
                sites.emplace_back(base + offset, &all);
        // Far above any row of the lowest base and below the next base: the caller, if there is
        // one, has an offset of nearly 0x40000000.
        sites.emplace_back(0x40000000, &all);
        // The last word inside the segment, which ends before 0xFFFFFFFC.
        sites.emplace_back(0xFFFFFFF8, &all);
        for (const auto& [site, within] : sites) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", site " << std::hex << site);
            const auto want = NaiveCaller(table, site, *within);
            const auto got = index.CallerOf(site, *within);
            // Stops here on a mismatch, so that an empty result is not dereferenced below.
            ASSERT_EQ(got.has_value(), want.has_value());
            if (want) {
                EXPECT_EQ(got->Row, want->Row);
                EXPECT_EQ(got->Offset, want->Offset);
            }
        }
    }
}

TEST(Callers, CallerTextIsUpperCaseHexWithoutLeadingZeros) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "F+0x0"},
        {4, "F+0x4"},
        {0x10, "F+0x10"},
        {0xABC, "F+0xABC"},
        {0x100000, "F+0x100000"},
        {0xFFFFFFFF, "F+0xFFFFFFFF"},
    };
    for (const auto& [offset, text] : cases)
        EXPECT_EQ(CallerText("F", offset), text);
}

// The load-address sections of `elf` by binutils' objdump -h: those with contents in the file.
std::vector<tSegment> LoadedSectionsOf(const std::string& elf) {
    std::vector<tSegment> out;
    for (const tObjdumpSection& s : ObjdumpLoadedSections(elf))
        out.push_back({s.Rom, s.Ram, s.Size});
    return out;
}

TEST(SessionSegments, DefaultMapAndGivenSegments) {
    TTempDir dir;
    TRecordingMessenger messenger;
    const std::string xrefImage = XrefDir() + "/xref.z64";
    const std::string xrefImageBytes = ReadFileBytes(xrefImage);
    const auto loaded = LoadedSectionsOf(XrefDir() + "/xref.elf");
    // The cases below build on these two sections, by loaded[0] and by literal numbers, so a
    // different fixture must stop the test here.
    ASSERT_EQ(loaded,
              (std::vector<tSegment>{{0x1000, 0x80000400, 0x190}, {0x8000, 0x80400000, 0xF8}}));
    auto forged = [&](tCic cic, std::uint32_t entry) {
        return dir.Write("forged.z64", MakeImageForCic({.Cic = cic, .EntryPoint = entry}));
    };
    struct Case {
        const char* Name;
        // A function rather than a path, because the forged images share one file name: each is
        // written just before its case loads it.
        std::function<std::string()> Image;
        std::string Symbols;
        std::vector<tSegment> Given;
        std::vector<tSegment> Expected;
    };
    // The default segment runs from 0x1000 to the end of the file.
    const std::uint64_t xrefCode = xrefImageBytes.size() - 0x1000;
    // For 6103 the expected address is the entry point less 0x100000, for 6106 less 0x200000, both
    // giving 0x80000400. Where a given segment covers the first 0x10 bytes of a map section, the
    // rest stays: 0xF8 - 0x10 = 0xE8 bytes from 0x8010.
    const Case cases[] = {
        {"default",
         [&] { return xrefImage; },
         XrefDir() + "/xref.cod",
         {},
         {{0x1000, 0x80000400, xrefCode}}},
        // The sections that the map loads from the file, as objdump lists them; no default one.
        {"the map's", [&] { return xrefImage; }, XrefDir() + "/xref.map", {}, loaded},
        {"given over the map's",
         [&] { return xrefImage; },
         XrefDir() + "/xref.map",
         {{0x8000, 0xA0400000, 0x10}},
         {loaded[0], {0x8000, 0xA0400000, 0x10}, {0x8010, 0x80400010, 0xE8}}},
        {"6103 load address",
         [&] { return forged(tCic::Cic6103, 0x80100400); },
         XrefDir() + "/xref.cod",
         {},
         {{0x1000, 0x80000400, 0x100000}}},
        {"6106 load address",
         [&] { return forged(tCic::Cic6106, 0x80200400); },
         XrefDir() + "/xref.cod",
         {},
         {{0x1000, 0x80000400, 0x100000}}},
        {"6105: the entry point as it is",
         [&] { return forged(tCic::Cic6105, 0x80200400); },
         XrefDir() + "/xref.cod",
         {},
         {{0x1000, 0x80200400, 0x100000}}},
        {"file without a byte order",
         [&] { return dir.Write("ram.bin", std::string(0x2000, '\x11')); },
         XrefDir() + "/xref.cod",
         {},
         {}},
        {"file without a byte order, given",
         [&] { return dir.Write("ram.bin", std::string(0x2000, '\x11')); },
         XrefDir() + "/xref.cod",
         {{0, 0x80000000, 0x2000}},
         {{0, 0x80000000, 0x2000}}},
        {"image of the header and boot code only",
         [&] { return dir.Write("boot.z64", xrefImageBytes.substr(0, 0x1000)); },
         XrefDir() + "/xref.cod",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TAppState state;
        state.LoadRom(c.Image());
        state.ReadSymbolFile(c.Symbols, messenger, DetectSymbolFileFormat(c.Symbols));
        state.GivenSegments = c.Given;
        // The ranges; the names are the overlay tests'.
        std::vector<tSegment> ranges = state.Segments().Segments();
        for (tSegment& s : ranges)
            s.Name.clear();
        EXPECT_EQ(ranges, c.Expected);
    }
}

// The map's segments give every call site objdump's address, in the session as in the CLI.
TEST(SessionSegments, SitesOfTheMapAreObjdumps) {
    TAppState state;
    TRecordingMessenger messenger;
    state.LoadRom(XrefDir() + "/xref.z64");
    state.ReadSymbolFile(XrefDir() + "/xref.map", messenger, tSymbolFormat::Map);
    const TCrossReference xref = state.CrossReference();
    const auto jumps = ObjdumpJumps(XrefDir() + "/xref.elf");
    // Keeps the loop from passing on an empty or very short list.
    ASSERT_GE(jumps.size(), 20u);
    for (const tObjdumpJump& j : jumps) {
        SCOPED_TRACE(j.Function + " " + std::to_string(j.Offset));
        const auto site = xref.SiteOf(j.Offset);
        EXPECT_EQ(site.Address, j.Address);
        // Sites in OverlayStep must have no caller, and those in the other functions must have
        // one.
        ASSERT_EQ(site.Caller.has_value(), j.Function != "OverlayStep");
        if (site.Caller) {
            EXPECT_EQ(state.SymbolTable[site.Caller->Row].Detail, j.Function);
        }
    }
}

} // namespace

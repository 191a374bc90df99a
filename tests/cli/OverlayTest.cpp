// Overlays linked at one RAM address: every call site names the function the linker's relocation
// names, callers come from the site's own overlay, and targets are counted per overlay.
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "reference/Packers.h"
#include "support/OverlayOracle.h"
#include "support/TestSupport.h"

namespace {

std::string Hex8(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Fixture(const std::string& name) {
    return OverlayDir() + "/" + name;
}

struct tSiteRow {
    std::string Function, Caller, Segment;
    int Candidates = 0;
};

// The search's rows by file offset, as its JSON gives them.
std::map<std::uint32_t, std::vector<tSiteRow>> SearchRows(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"search", Fixture("overlay.z64")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--format", "json"});
    const tRunResult r = Cli(args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::map<std::uint32_t, std::vector<tSiteRow>> out;
    const nlohmann::json doc = nlohmann::json::parse(r.Out);
    for (const auto& j : doc["results"]) {
        tSiteRow row;
        row.Function = j["function"].get<std::string>();
        row.Caller = j["caller"].is_null() ? "" : j["caller"].get<std::string>();
        row.Segment = j["segment"].is_null() ? "" : j["segment"].get<std::string>();
        row.Candidates = j["candidates"].get<int>();
        // "Name+0xOFF": the name.
        row.Caller = row.Caller.substr(0, row.Caller.find('+'));
        out[static_cast<std::uint32_t>(j["offset_value"].get<std::uint64_t>())].push_back(row);
    }
    return out;
}

// The function names a symbol file lists.
std::set<std::string> Listed(const std::map<std::uint32_t, std::vector<tSiteRow>>& rows) {
    std::set<std::string> out;
    for (const auto& [offset, list] : rows)
        for (const tSiteRow& r : list)
            out.insert(r.Function);
    return out;
}

// The overlays' sections hold one RAM range: a call from outside it into the range cannot tell
// which overlay it reaches.
bool IsOverlay(const std::string& section) {
    return section.rfind(".ovl_", 0) == 0;
}

} // namespace

// With the files that say where each function lives, every call site lists exactly its true
// function, or, for a call from outside the overlays into their shared range, every overlay's
// function at that address with their count; the caller is the site's own overlay's.
TEST(Overlays, EveryCallSiteNamesItsTrueFunction) {
    const std::vector<tExpectedCall> expected = ExpectedOverlayCalls();
    ASSERT_GE(expected.size(), 100u);
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        bool ListsStatics; // a map lists only global functions
    };
    const Case cases[] = {
        {"ELF", {Fixture("overlay.elf")}, true},
        {"splat with rom:", {Fixture("symbol_addrs.txt")}, true},
        {"GNU ld map", {Fixture("overlay.map")}, false},
        {"ELF converted to splat", {}, true},
    };
    TTempDir dir;
    const tRunResult converted = Cli({"convert", Fixture("overlay.elf"), "--to", "splat"});
    ASSERT_EQ(converted.ExitCode, 0) << converted.Err;
    EXPECT_NE(converted.Out.find(" rom:0x00008000 size:0x"), std::string::npos);
    const std::string splat = dir.Write("converted_symbol_addrs.txt", converted.Out);
    std::size_t ambiguous = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto rows = SearchRows(c.Args.empty() ? std::vector<std::string>{splat} : c.Args);
        const std::set<std::string> listed = Listed(rows);
        for (const tExpectedCall& e : expected) {
            SCOPED_TRACE(Hex8(e.Offset) + " " + e.Function + " from " + e.Caller);
            const std::vector<tSiteRow> at = rows[e.Offset];
            rows.erase(e.Offset);
            if (!listed.count(e.Function)) {
                // Only a map leaves functions out: its static ones.
                EXPECT_FALSE(c.ListsStatics);
                EXPECT_TRUE(at.empty());
                continue;
            }
            ASSERT_FALSE(at.empty());
            std::set<std::string> names;
            for (const tSiteRow& r : at)
                names.insert(r.Function);
            EXPECT_TRUE(names.count(e.Function));
            const bool fromOutside =
                IsOverlay(e.FunctionSection) && e.CallerSection != e.FunctionSection;
            if (fromOutside && at.size() > 1) {
                ++ambiguous;
                for (const tSiteRow& r : at)
                    EXPECT_EQ(r.Candidates, static_cast<int>(at.size()));
            } else {
                EXPECT_EQ(at.size(), 1u);
                EXPECT_EQ(at[0].Candidates, 1);
            }
            for (const tSiteRow& r : at) {
                if (c.ListsStatics || listed.count(e.Caller)) {
                    EXPECT_EQ(r.Caller, e.Caller);
                }
                EXPECT_FALSE(r.Segment.empty());
            }
        }
        // No row at a site the relocations do not name.
        for (const auto& [offset, list] : rows)
            ADD_FAILURE() << "a row at " << Hex8(offset) << ": " << list.at(0).Function;
    }
    EXPECT_GE(ambiguous, 3 * 5u); // the calls from the main code into the overlays
}

// Files that cannot say where a function lives give every row at a target, each with their count,
// as a search by address alone does.
TEST(Overlays, FlatFilesListEveryRowAtATarget) {
    for (const char* file : {"overlay.nm", "overlay.cod"}) {
        SCOPED_TRACE(file);
        auto rows = SearchRows({Fixture(file)});
        for (const tExpectedCall& e : ExpectedOverlayCalls()) {
            SCOPED_TRACE(Hex8(e.Offset));
            const std::vector<tSiteRow>& at = rows[e.Offset];
            ASSERT_FALSE(at.empty());
            for (const tSiteRow& r : at)
                EXPECT_EQ(r.Candidates, static_cast<int>(at.size()));
            bool named = false;
            for (const tSiteRow& r : at)
                named = named || r.Function == e.Function;
            EXPECT_TRUE(named);
        }
    }
}

// A target the overlays share is one row per overlay that calls it, counted over its own calls
// and named by its own row; calls from outside into the shared range are a row of their own.
TEST(Overlays, TargetsAreCountedPerOverlay) {
    const tRunResult r =
        Cli({"targets", Fixture("overlay.z64"), Fixture("overlay.elf"), "--format", "json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> got;
    const nlohmann::json doc = nlohmann::json::parse(r.Out);
    for (const auto& j : doc["targets"])
        got[{j["target"], j["segment"].is_null() ? "" : j["segment"].get<std::string>()}] = {
            j["jal"].get<int>() + j["j"].get<int>(), j["function"]};
    // The relocations, counted the same way.
    std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> want;
    for (const tExpectedCall& e : ExpectedOverlayCalls()) {
        const bool own = !IsOverlay(e.FunctionSection) || e.CallerSection == e.FunctionSection;
        auto& w = want[{Hex8(e.Target), own ? e.FunctionSection : ""}];
        ++w.first;
        if (own)
            w.second = e.Function;
    }
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(key.first + " " + key.second);
        ASSERT_TRUE(got.count(key));
        EXPECT_EQ(got[key].first, w.first);
        if (!w.second.empty()) {
            EXPECT_EQ(got[key].second, w.second);
        }
    }
    for (const auto& [key, counts] : got)
        if (!want.count(key))
            ADD_FAILURE() << "a row of its own: " << key.first << " " << key.second;
}

namespace {

struct tRefRow {
    std::string Function, HiOffset;
    int Candidates = 0;
};

// The PTR and HILO rows of a search with --refs, by kind and file offset.
std::map<std::pair<std::string, std::uint32_t>, std::vector<tRefRow>>
ReferenceRows(const std::string& symbols) {
    const tRunResult r =
        Cli({"search", Fixture("overlay.z64"), symbols, "--refs", "--format", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::map<std::pair<std::string, std::uint32_t>, std::vector<tRefRow>> out;
    const nlohmann::json doc = nlohmann::json::parse(r.Out);
    for (const auto& j : doc["results"]) {
        const std::string kind = j["kind"];
        if (kind != "PTR" && kind != "HILO")
            continue;
        EXPECT_EQ(j["hi_offset"].is_null(), kind == "PTR");
        out[{kind, static_cast<std::uint32_t>(j["offset_value"].get<std::uint64_t>())}].push_back(
            {j["function"], j["hi_offset"].is_null() ? "" : j["hi_offset"].get<std::string>(),
             j["candidates"].get<int>()});
    }
    return out;
}

} // namespace

// Every R_MIPS_32 relocation against a function is a PTR row and every HI16/LO16 pair a HILO
// row with its lui's offset (and the header's entry point is a PTR row): none missed, none
// false; a reference from the main code to the overlays' shared range lists each overlay's
// function there.
TEST(Overlays, ReferencesAreTheRelocationsOfFunctionAddresses) {
    const std::vector<tExpectedRef> expected = ExpectedOverlayRefs();
    ASSERT_GE(expected.size(), 40u);
    for (const char* symbols : {"overlay.elf", "symbol_addrs.txt"}) {
        SCOPED_TRACE(symbols);
        auto rows = ReferenceRows(Fixture(symbols));
        for (const tExpectedRef& e : expected) {
            SCOPED_TRACE(e.Kind + " " + Hex8(e.Offset) + " " + e.Function);
            const auto at = rows.find({e.Kind, e.Offset});
            ASSERT_NE(at, rows.end());
            bool found = false;
            for (const tRefRow& r : at->second) {
                found = found || r.Function == e.Function;
                EXPECT_EQ(r.HiOffset, e.HiOffset ? Hex8(*e.HiOffset) : "");
                EXPECT_EQ(r.Candidates, static_cast<int>(at->second.size()));
            }
            EXPECT_TRUE(found);
            // Several rows only for a reference from outside the overlays into their range.
            if (at->second.size() > 1) {
                EXPECT_TRUE(IsOverlay(e.FunctionSection) && e.Offset < 0x8000);
            }
            rows.erase(at);
        }
        for (const auto& [key, list] : rows)
            ADD_FAILURE() << "a false " << key.first << " row at " << Hex8(key.second) << ": "
                          << list.at(0).Function;
    }
}

// Without --refs nothing changes: no PTR or HILO rows and no hi_offset column.
TEST(Overlays, WithoutRefsTheOutputIsTheCallsAlone) {
    const tRunResult plain =
        Cli({"search", Fixture("overlay.z64"), Fixture("overlay.elf"), "--format", "csv"});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    EXPECT_EQ(Lines(plain.Out, "\r\n").at(0),
              "function,offset,kind,address,caller,container,inner_offset,segment,candidates");
    EXPECT_EQ(plain.Out.find(",PTR,"), std::string::npos);
    EXPECT_EQ(plain.Out.find(",HILO,"), std::string::npos);
    const tRunResult refs = Cli(
        {"search", Fixture("overlay.z64"), Fixture("overlay.elf"), "--format", "csv", "--refs"});
    EXPECT_EQ(Lines(refs.Out, "\r\n").at(0),
              "function,offset,kind,address,caller,container,inner_offset,segment,candidates,"
              "hi_offset");
    // The calls' rows are the same, each with an empty hi_offset.
    std::string calls;
    for (const std::string& line : Lines(refs.Out, "\r\n"))
        if (line.find(",PTR,") == std::string::npos && line.find(",HILO,") == std::string::npos)
            calls += line.substr(0, line.rfind(',')) + "\r\n";
    EXPECT_EQ(calls.substr(calls.find("\r\n")), plain.Out.substr(plain.Out.find("\r\n")));
}

// With --decompress the unpacked bytes of a block are searched for references as the plain bytes
// are: the main code packed into a Yaz0 block gives the references it gives unpacked, at their
// inner offsets.
TEST(Overlays, ReferencesInsideABlockAreThoseOfItsUnpackedBytes) {
    const std::string bytes = ReadFileBytes(Fixture("overlay.z64"));
    const tOverlaySection main = OverlaySections().at(0);
    ASSERT_EQ(main.Name, ".main");
    const std::vector<std::uint8_t> code(bytes.begin() + main.Rom,
                                         bytes.begin() + main.Rom + main.Size);
    std::vector<std::uint8_t> packed = PackYaz0(code);
    std::string image = bytes.substr(0, main.Rom) + std::string(packed.begin(), packed.end());
    image.resize((image.size() + 3) & ~std::size_t{3});
    TTempDir dir;
    const std::string rom = dir.Write("packed.z64", image);
    const auto rows = [](const std::vector<std::string>& args, bool inBlock, std::uint32_t base) {
        const tRunResult r = Cli(args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        std::set<std::string> out;
        const nlohmann::json doc = nlohmann::json::parse(r.Out);
        for (const auto& j : doc["results"]) {
            if (j["kind"] != "PTR" && j["kind"] != "HILO")
                continue;
            const bool block = !j["container"].is_null();
            std::uint64_t at = j["offset_value"];
            if (block)
                at = j["inner_offset_value"];
            else if (at < base)
                continue; // the header's entry point
            if (block != inBlock)
                continue;
            out.insert(j["kind"].get<std::string>() + " " +
                       Hex8(static_cast<std::uint32_t>(at - (block ? 0 : base))) + " " +
                       j["function"].get<std::string>() + " " +
                       (j["hi_offset"].is_null() ? ""
                                                 : Hex8(static_cast<std::uint32_t>(
                                                       j["hi_offset_value"].get<std::uint64_t>() -
                                                       (block ? 0 : base)))));
        }
        return out;
    };
    const std::set<std::string> plain = [&] {
        std::set<std::string> all = rows({"search", Fixture("overlay.z64"), Fixture("overlay.cod"),
                                          "--refs", "--format", "json"},
                                         false, main.Rom);
        std::erase_if(all, [&](const std::string& r) {
            return std::stoul(r.substr(r.find(' ') + 1, 10), nullptr, 16) >= main.Size;
        });
        return all;
    }();
    ASSERT_GE(plain.size(), 20u);
    EXPECT_EQ(
        rows({"search", rom, Fixture("overlay.cod"), "--refs", "--decompress", "--format", "json"},
             true, 0),
        plain);
}

// targets --refs counts each target's PTR and HILO references beside its calls, per overlay as
// the calls are, and lists the functions only their addresses reach.
TEST(Overlays, TargetsWithReferencesCountTheRelocations) {
    const tRunResult r = Cli(
        {"targets", Fixture("overlay.z64"), Fixture("overlay.elf"), "--refs", "--format", "json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    using tKey = std::pair<std::string, std::string>; // target, segment
    std::map<tKey, std::array<int, 4>> got;           // jal, j, ptr, hilo
    const nlohmann::json doc = nlohmann::json::parse(r.Out);
    for (const auto& j : doc["targets"])
        got[{j["target"], j["segment"].is_null() ? "" : j["segment"].get<std::string>()}] = {
            j["jal"].get<int>(), j["j"].get<int>(), j["ptr"].get<int>(), j["hilo"].get<int>()};
    std::map<tKey, std::array<int, 4>> want;
    const auto site = [](std::uint32_t offset) {
        for (const tOverlaySection& s : OverlaySections())
            if (offset >= s.Rom && offset - s.Rom < s.Size)
                return s.Name;
        return std::string();
    };
    const auto keyOf = [&](std::uint32_t target, const std::string& section,
                           const std::string& from) {
        const bool own = !IsOverlay(section) || from == section;
        return tKey{Hex8(target), own ? section : ""};
    };
    for (const tExpectedCall& e : ExpectedOverlayCalls())
        ++want[keyOf(e.Target, e.FunctionSection, e.CallerSection)][e.Kind == "JAL" ? 0 : 1];
    for (const tExpectedRef& e : ExpectedOverlayRefs())
        ++want[keyOf(e.Address, e.FunctionSection, site(e.Offset))][e.Kind == "PTR" ? 2 : 3];
    for (const auto& [key, counts] : want) {
        SCOPED_TRACE(key.first + " " + key.second);
        EXPECT_EQ(got[key], counts);
    }
    for (const auto& [key, counts] : got)
        if (!want.count(key))
            ADD_FAILURE() << "a row of its own: " << key.first << " " << key.second;
}

// Homed rows with --decompress and a segment given for one block of three: the segments the
// overlay rule sees are those the sites are found in once the blocks are known (a segment given
// at a block's offset maps its unpacked bytes, and homes nothing by itself).
TEST(Overlays, ABlocksGivenSegmentIsTheRulesOnceTheBlocksAreKnown) {
    std::vector<std::uint8_t> image = MakeImage("BLOCKS", 'E', 0x5000);
    PutWord(image, 8, 0x80000400);
    PutWord(image, 0x1000, 0x0C040000); // main: JAL 0x80100000, into the overlays' area
    for (const std::size_t at : {0x2000, 0x2400, 0x2800}) {
        const std::vector<std::uint8_t> code = {0x0C, 0x04, 0x00, 0x00, 0x0C, 0x04, 0x00, 0x00};
        const std::vector<std::uint8_t> packed = PackYaz0(code);
        std::copy(packed.begin(), packed.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    PutWord(image, 0x3000, 0x0C040001); // the overlay at 0x3000: JAL 0x80100004
    TTempDir dir;
    const std::string rom = dir.Write("blocks.z64", std::string(image.begin(), image.end()));
    const std::string symbols =
        dir.Write("symbol_addrs.txt", "func_main = 0x80000400; // type:func rom:0x1000\n"
                                      "b0_f = 0x80100000; // type:func rom:0x2000\n"
                                      "b2_f = 0x80100000; // type:func rom:0x2800\n"
                                      "ovl_f = 0x80100000; // type:func rom:0x3000\n");
    const tRunResult r = Cli({"search", rom, symbols, "--decompress", "--format", "csv",
                              "--segment", "main=0x1000=0x80000400:0x1000", "--segment",
                              "b2=0x2800=0x80100000", "--segment", "ovl=0x3000=0x80100000:0x100"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The main segment's call and those of the blocks without a segment reach the rows homed
    // where 0x80100000 is mapped: b0_f (in the segment its rom: offset makes) and ovl_f; b2_f's
    // home is not the block's segment, and the calls in that block, within its own range,
    // reach no row homed there.
    std::string expected =
        "function,offset,kind,address,caller,container,inner_offset,segment,candidates\r\n";
    for (const char* f : {"b0_f", "ovl_f"})
        expected += std::string(f) + ",0x00001000,JAL,0x80000400,func_main+0x0,,,main,2\r\n" + f +
                    ",0x00002000,JAL,,,Yaz0,0x00000000,,2\r\n" + f +
                    ",0x00002000,JAL,,,Yaz0,0x00000004,,2\r\n" + f +
                    ",0x00002400,JAL,,,Yaz0,0x00000000,,2\r\n" + f +
                    ",0x00002400,JAL,,,Yaz0,0x00000004,,2\r\n";
    EXPECT_EQ(r.Out, expected);
}

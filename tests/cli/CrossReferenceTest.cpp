// The addresses, callers and call targets that callsite64-cli prints, checked against binutils'
// objdump and nm of the fixtures' ELF files and against the checksums of make-xref.sh.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "search/CallWords.h"
#include "support/ObjdumpJumps.h"
#include "support/Programs.h"
#include "support/TestSupport.h"

namespace {

// The digits come out zero-padded and in upper case, because the results are compared as text with
// what the command prints: 0x1020 gives "0x00001020". A value with more digits than asked for is
// printed whole, not cut.
std::string Hex(std::uint64_t value, int digits = 8) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Splits one CSV line in a single pass with a flag for being inside quotes; the quotes themselves
// are dropped. The list starts with one empty field, so an empty line gives one field and a
// separator at the end gives a last empty one. For example a,"b,""c""", gives three fields: a,
// then b,"c", then an empty one.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A doubled quote inside a quoted field stands for one quote character. This test has to
        // come before the toggle below, which would otherwise close and reopen the field and lose
        // the character. The look-ahead stays inside the line, so a quote at the very end is a
        // closing one.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += line[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == separator && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// CSV records (CR LF, RFC 4180) as maps from the header's field names.
std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text) {
    // The text is cut at CR LF before any quote is looked at, so this serves only output whose
    // fields hold no line break of their own.
    const auto lines = Lines(text, "\r\n");
    std::vector<std::map<std::string, std::string>> out;
    // Empty output has not even a heading, so there is no lines[0] to read.
    if (lines.empty())
        return out;
    const auto header = Split(lines[0], ',');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto fields = Split(lines[i], ',');
        // EXPECT rather than ASSERT: a function that returns a value cannot use ASSERT, which
        // returns nothing. The loop below therefore stops at the shorter of the two lists, so that
        // a row of the wrong length fails the test without reading past its end.
        EXPECT_EQ(fields.size(), header.size()) << lines[i];
        std::map<std::string, std::string> record;
        for (std::size_t f = 0; f < header.size() && f < fields.size(); ++f)
            record[header[f]] = fields[f];
        out.push_back(record);
    }
    return out;
}

// A call site as the search reports it.
struct tSite {
    // All five stay the text that the command printed, so that padding and letter case are
    // compared too. Address and Caller are empty for a site that has none.
    std::string Function, Offset, Kind, Address, Caller;
    // Equality takes all five fields while the order below takes two. A site with a wrong kind or
    // caller thus keeps its place in the sorted list and shows up there as a difference.
    bool operator==(const tSite&) const = default;
    bool operator<(const tSite& o) const {
        // Offsets are printed with a fixed width of eight digits, so their order as text is their
        // order as numbers. The function's name decides between rows at one offset, as when one
        // address has several names.
        return std::tie(Offset, Function) < std::tie(o.Offset, o.Function);
    }
    // GoogleTest prints a site with this when a comparison fails. The brackets make an empty
    // address or caller visible.
    friend std::ostream& operator<<(std::ostream& out, const tSite& s) {
        return out << s.Function << " " << s.Offset << " " << s.Kind << " [" << s.Address << "] ["
                   << s.Caller << "]";
    }
};

// Reduces the search's CSV to the fields that objdump can vouch for, sorted so that the order of
// the printed rows does not matter to the comparison. The expected lists must be sorted in the
// same way.
std::vector<tSite> SitesOfCsv(const std::string& csv) {
    std::vector<tSite> out;
    for (auto& r : CsvRecords(csv)) {
        // These searches run without --decompress, so a site lies in the image itself and has no
        // container and no offset inside one.
        EXPECT_EQ(r["container"], "");
        EXPECT_EQ(r["inner_offset"], "");
        out.push_back({r["function"], r["offset"], r["kind"], r["address"], r["caller"]});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The functions of an ELF file by binutils' nm: name -> address.
std::map<std::string, std::uint32_t> NmFunctions(const std::string& elf) {
    // Undefined symbols have no address column in nm's output. Leaving them out keeps each line at
    // three words, which the reading loop below depends on: one shorter line would shift all the
    // words after it.
    const tRunResult nm = RunProgram({"mips-linux-gnu-nm", "--defined-only", elf});
    EXPECT_EQ(nm.ExitCode, 0) << nm.Err;
    std::map<std::string, std::uint32_t> out;
    std::istringstream in(nm.Out);
    std::string address, type, name;
    while (in >> address >> type >> name) {
        // "T" is a global function and "t" a local one. Both are kept, so static functions such as
        // OverlayStep are in the map even where a linker map leaves them out.
        if (type == "T" || type == "t")
            out[name] = static_cast<std::uint32_t>(std::stoull(address, nullptr, 16));
    }
    return out;
}

// Writes the caller as the search does, the function's name and the distance from its start in
// hexadecimal without padding. A jump at 0x80000514 in Frame, which starts at 0x80000504, gives
// "Frame+0x10". The function must be in `nm`, since at() throws for a name that is not.
std::string CallerOf(const tObjdumpJump& j, const std::map<std::string, std::uint32_t>& nm) {
    char offset[16];
    std::snprintf(offset, sizeof offset, "%X", j.Address - nm.at(j.Function));
    return j.Function + "+0x" + offset;
}

std::string Xref(const std::string& file) {
    return XrefDir() + "/" + file;
}
std::string Sample(const std::string& file) {
    return SampleDir() + "/" + file;
}

// The sample's code is linked at 0x80000400 and stored from file offset 0x1000.
std::uint32_t SampleOffset(const tObjdumpJump& j) {
    // The jump at 0x80000420 is 0x20 bytes into the code and so stands at 0x1020 in the file.
    return j.Address - 0x80000400 + 0x1000;
}

// xref.z64 with its code (both sections) copied to where a RAM dump from 0x80000000 holds it.
std::string WriteXrefRamDump(const TTempDir& dir) {
    // The dump's first bytes stay zero, so it has no byte order and gets no default segment; the
    // cases that use it count on that. A place in the dump is the RAM address less 0x80000000.
    const std::string image = ReadFileBytes(Xref("xref.z64"));
    // Long enough for the overlay, whose last byte lands at 0x4000F7.
    std::string dump(0x400100, '\0');
    // Each replace puts in as many bytes as it takes out. A different length would shift what
    // follows, and the sites would no longer stand at their addresses. The main code, at 0x1000 in
    // the image, belongs at 0x80000400 and so goes to 0x400.
    dump.replace(0x400, 0x190, image.substr(0x1000, 0x190));
    dump.replace(0x400000, 0xF8, image.substr(0x8000, 0xF8));
    return dir.Write("xref.ram", dump);
}

// Every call site that the search should report: one for each objdump jump whose target the
// symbol file names, at the offset, address and caller that `expect` gives for it.
struct tSearchCase {
    const char* Name;
    // Takes the test's directory so that a case can write an image of its own and return its path;
    // a fixture's path is returned as it is.
    std::function<std::string(const TTempDir&)> Image;
    std::string Symbols;
    std::vector<std::string> Args;
    // The ELF file whose jumps objdump lists for the case. Its path also selects the nm map that
    // is handed to Expect.
    std::string Elf;
    std::set<std::string> Named; // the functions that the symbol file holds
    // Turns one jump into the row that the search should print for it under the case's segments.
    // It gets the addresses of all functions to work out the caller.
    std::function<tSite(const tObjdumpJump&, const std::map<std::string, std::uint32_t>&)> Expect;
};

std::set<std::string> NamesOf(const std::map<std::string, std::uint32_t>& nm) {
    std::set<std::string> out;
    for (const auto& [name, address] : nm)
        out.insert(name);
    return out;
}

// Each case runs one search and compares the whole list of sites with one built from objdump's
// jumps, so a missing site fails just as an extra or misplaced one does. The cases differ in how
// file offsets map to RAM, which changes the address and caller but not which words are calls.
TEST(CrossReference, AddressesAndCallersAreObjdumps) {
    const auto sampleNm = NmFunctions(Sample("sample.elf"));
    const auto xrefNm = NmFunctions(Xref("xref.elf"));
    // Wraps a ready path as an Image function that ignores the directory. The inner lambda copies
    // the path, because the parameter is gone by the time the case runs.
    auto fixed = [](std::string path) { return [path](const TTempDir&) { return path; }; };
    // The site as objdump sees it, at `offset`.
    auto asObjdump = [](std::uint32_t offset, const tObjdumpJump& j,
                        const std::map<std::string, std::uint32_t>& nm) {
        // The offset is a parameter of its own because the same jump stands at different places in
        // the ROM image and in a RAM dump; the rest comes from the ELF file alone.
        return tSite{j.TargetName, Hex(offset), j.Kind, Hex(j.Address), CallerOf(j, nm)};
    };
    // Starts from nm's full list. A jump to a name that is not in this set is left out of the
    // expected sites, as the search cannot report a target that its symbol file does not name.
    std::set<std::string> mapNames = NamesOf(xrefNm);
    mapNames.erase("OverlayStep"); // static: the linker's map does not list it
    const tSearchCase cases[] = {
        {"sample, default segment",
         fixed(Sample("sample.z64")),
         Sample("sample.cod"),
         {},
         Sample("sample.elf"),
         NamesOf(sampleNm),
         [&](const tObjdumpJump& j, const auto& nm) { return asObjdump(SampleOffset(j), j, nm); }},
        // The default segment runs on over the overlay, whose sites then read as Frame's, the
        // last function of the main code.
        {"xref, default segment",
         fixed(Xref("xref.z64")),
         Xref("xref.cod"),
         {},
         Xref("xref.elf"),
         NamesOf(xrefNm),
         [&](const tObjdumpJump& j, const auto& nm) {
             // The overlay starts at file offset 0x8000; what lies before it is main code, which
             // the default segment puts where it was linked.
             if (j.Offset < 0x8000)
                 return asObjdump(j.Offset, j, nm);
             // The default segment maps offset 0x1000 to 0x80000400 and simply counts on. The
             // overlay's site at 0x801C therefore reads as 0x8000741C, which is Frame+0x6F18, and
             // not as its linked 0x8040001C.
             const std::uint32_t address = 0x80000400 + j.Offset - 0x1000;
             char caller[32];
             std::snprintf(caller, sizeof caller, "Frame+0x%X", address - nm.at("Frame"));
             return tSite{j.TargetName, Hex(j.Offset), j.Kind, Hex(address), caller};
         }},
        {"xref, overlay given",
         fixed(Xref("xref.z64")),
         Xref("xref.cod"),
         {"--segment", "0x8000=0x80400000"},
         Xref("xref.elf"),
         NamesOf(xrefNm),
         [&](const tObjdumpJump& j, const auto& nm) { return asObjdump(j.Offset, j, nm); }},
        {"xref, overlay given in decimal with its size, nm symbols",
         fixed(Xref("xref.z64")),
         Xref("xref.nm"),
         {"--segment", "32768=2151677952:248"},
         Xref("xref.elf"),
         NamesOf(xrefNm),
         [&](const tObjdumpJump& j, const auto& nm) { return asObjdump(j.Offset, j, nm); }},
        // The map's sections take the place of the default segment. OverlayStep is the first
        // function of the overlay: without its row, its sites have no caller, and the main
        // code's rows below the overlay are never taken.
        {"xref, the map's segments",
         fixed(Xref("xref.z64")),
         Xref("xref.map"),
         {},
         Xref("xref.elf"),
         mapNames,
         [&](const tObjdumpJump& j, const auto& nm) {
             tSite s = asObjdump(j.Offset, j, nm);
             // Only the caller goes. The site keeps its address, since that comes from the map's
             // section and not from a function's row.
             if (j.Function == "OverlayStep")
                 s.Caller = "";
             return s;
         }},
        // A given segment over part of the default one: the default keeps the rest on each
        // side, each at its own addresses; no row lies in the given one's RAM.
        {"xref, given segment inside the default",
         fixed(Xref("xref.z64")),
         Xref("xref.cod"),
         {"--segment", "0x8000=0x80400000", "--segment", "0x1100=0x80500000:0x40"},
         Xref("xref.elf"),
         NamesOf(xrefNm),
         [&](const tObjdumpJump& j, const auto& nm) {
             // The given segment is 0x40 bytes long and covers offsets 0x1100 up to but not
             // including 0x1140. The site at 0x1114 gets the address 0x80500014 and has no caller,
             // while its neighbours outside the range keep theirs.
             if (j.Offset >= 0x1100 && j.Offset < 0x1140)
                 return tSite{j.TargetName, Hex(j.Offset), j.Kind,
                              Hex(0x80500000 + j.Offset - 0x1100), ""};
             // Covers the main code on both sides of the inner segment, and also the overlay,
             // which has its own --segment here.
             return asObjdump(j.Offset, j, nm);
         }},
        {"RAM dump with a segment",
         WriteXrefRamDump,
         Xref("xref.cod"),
         {"--segment", "0=0x80000000"},
         Xref("xref.elf"),
         NamesOf(xrefNm),
         [&](const tObjdumpJump& j, const auto& nm) {
             // With the whole dump mapped from 0x80000000, the offset is the address less that
             // base: 0x80000514 stands at 0x514. One segment covers both the main code and the
             // overlay.
             return asObjdump(j.Address - 0x80000000, j, nm);
         }},
        // A file without a byte order has no default segment.
        {"RAM dump without a segment",
         WriteXrefRamDump,
         Xref("xref.cod"),
         {},
         Xref("xref.elf"),
         NamesOf(xrefNm),
         [&](const tObjdumpJump& j, const auto&) {
             // Calls are still found by their words, so the offset and kind are as before. Without
             // a segment there is no address, and without an address no caller can be looked up.
             return tSite{j.TargetName, Hex(j.Address - 0x80000000), j.Kind, "", ""};
         }},
    };
    for (const tSearchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        std::vector<std::string> args = {"search", c.Image(dir), c.Symbols, "--format", "csv"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const tRunResult r = Cli(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        // Any ELF path but the sample's falls to xref's map, so a case with a third ELF file needs
        // its own choice here.
        const auto& nm = c.Elf == Sample("sample.elf") ? sampleNm : xrefNm;
        std::vector<tSite> expected;
        // The expected rows come from all of the ELF file's jumps, cut down to the targets that
        // the case's symbol file holds.
        for (const tObjdumpJump& j : ObjdumpJumps(c.Elf)) {
            if (c.Named.count(j.TargetName))
                expected.push_back(c.Expect(j, nm));
        }
        std::sort(expected.begin(), expected.end());
        // Guards against a hollow pass: if objdump listed nothing and the search found nothing,
        // two empty lists would compare equal.
        ASSERT_GE(expected.size(), 10u);
        EXPECT_EQ(SitesOfCsv(r.Out), expected);
    }
}

// The fixture's calls include sites at a function's first word (tail calls at +0x0).
TEST(CrossReference, TailCallsAtAFunctionsFirstWordAreAtPlusZero) {
    // The map supplies the overlay's segment, so OverlayTail's site gets its linked address and
    // its own function as caller without a --segment option.
    const tRunResult r = Cli({"search", Xref("xref.z64"), Xref("xref.map"), "--format", "csv"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    std::set<std::string> callers;
    for (auto& rec : CsvRecords(r.Out))
        callers.insert(rec["caller"]);
    // The function's row and the site are at the same address here. A lookup that took only rows
    // strictly below the site would name the function before it instead.
    EXPECT_TRUE(callers.count("CombineNext+0x0"));
    EXPECT_TRUE(callers.count("OverlayTail+0x0"));
}

// Each case writes a small symbol file that names one called function, so that the site is listed
// at all, and the rows that compete to be its caller. The test then picks that one site out by its
// offset and checks the caller.
TEST(CrossReference, CallerIsTheHighestRowOfTheSitesSegment) {
    // Sites in xref.z64 with the overlay given: 0x1008 (GameMain+0x8, JAL ReadCounter), 0x1114
    // (Frame+0x10, JAL ReadCounter) and 0x801C (OverlayStep+0x1C, JAL Hash).
    const std::vector<std::string> overlay = {"--segment", "0x8000=0x80400000"};
    struct Case {
        const char* Name;
        std::string Symbols;
        std::vector<std::string> Args;
        // The site to look at, written just as the CSV prints it, because it is matched as text.
        std::string Offset;
        std::string Caller;
    };
    // The called function's row can itself be a caller. At 0x80000430 it lies above the site at
    // 0x1008, which is at 0x80000408 in RAM, so that site can still have no row below it.
    const std::string readCounter = "0x80000430,ReadCounter\r\n";
    // Hash lies in the main code. It makes the overlay's site at 0x801C a result but, being in
    // another segment, cannot become its caller.
    const std::string hash = "0x80000478,Hash\r\n";
    const Case cases[] = {
        {"rows at one address: the first of equal captions in file order",
         readCounter + "0x80000504,Frame\r\n0x80000504,Alias\r\n",
         {},
         "0x00001114",
         "Frame+0x10"},
        {"the same in the other file order",
         readCounter + "0x80000504,Alias\r\n0x80000504,Frame\r\n",
         {},
         "0x00001114",
         "Alias+0x10"},
        // The table is ordered by offset text: "$" before "0x", "0x" before "0X".
        {"rows at one address: the first in table order",
         readCounter + "0X80000504,Upper\r\n0x80000504,Frame\r\n$80000504,Dollar\r\n",
         {},
         "0x00001114",
         "Dollar+0x10"},
        {"site below every row", readCounter + "0x80000504,Frame\r\n", {}, "0x00001008", ""},
        {"row below the segment's RAM", readCounter + "0x80000000,Low\r\n", {}, "0x00001008", ""},
        {"row of the main segment for an overlay site", hash + "0x80000504,Frame\r\n", overlay,
         "0x0000801C", ""},
        {"row of the overlay for an overlay site", hash + "0x80000504,Frame\r\n0x80400000,Step\r\n",
         overlay, "0x0000801C", "Step+0x1C"},
        {"row above the site is never taken", hash + "0x80400020,After\r\n", overlay, "0x0000801C",
         ""},
        {"row at the site itself", hash + "0x8040001C,Here\r\n", overlay, "0x0000801C", "Here+0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        std::vector<std::string> args = {"search", Xref("xref.z64"), dir.Write("s.cod", c.Symbols),
                                         "--format", "csv"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const tRunResult r = Cli(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        // Optional, so that a site missing from the output is told apart from one listed with an
        // empty caller, which several cases expect.
        std::optional<std::string> caller;
        for (auto& rec : CsvRecords(r.Out)) {
            if (rec["offset"] == c.Offset)
                caller = rec["caller"];
        }
        // An ASSERT, because the next line reads the value.
        ASSERT_TRUE(caller) << r.Out;
        EXPECT_EQ(*caller, c.Caller);
    }
}

// The CSV rows are the measure, and the other formats are compared with them by index. The test
// therefore also requires that all four list the sites in one order.
TEST(CrossReference, EveryFormatCarriesTheSameSites) {
    // The map is used because it leaves out OverlayStep, which gives some rows an empty caller and
    // so puts both branches of the caller check to use.
    const std::vector<std::string> base = {"search", Xref("xref.z64"), Xref("xref.map")};
    auto run = [&](const std::string& format) {
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--format", format});
        const tRunResult r = Cli(args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        return r.Out;
    };
    const auto csv = CsvRecords(run("csv"));
    // The parsed document is a temporary. `auto` without a reference copies the list out of it
    // before it goes.
    const auto json = nlohmann::json::parse(run("json"))["results"];
    const auto wide = Lines(run("wide"));
    const auto text = Lines(run("text"));
    ASSERT_GE(csv.size(), 20u);
    // The sizes are asserted before the loop, which uses one index for all four lists.
    ASSERT_EQ(json.size(), csv.size());
    ASSERT_EQ(wide.size(), csv.size());
    ASSERT_EQ(text.size(), csv.size());
    std::size_t noCaller = 0;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        // A copy, since reading a field with [] needs a map that is not const.
        auto rec = csv[i];
        SCOPED_TRACE(rec["function"] + " " + rec["offset"]);
        const auto& j = json[i];
        EXPECT_EQ(j["function"], rec["function"]);
        EXPECT_EQ(j["offset"], rec["offset"]);
        EXPECT_EQ(j["kind"], rec["kind"]);
        EXPECT_EQ(j["address"], rec["address"]);
        // The number beside the text has to be the same address. Base 16 accepts the "0x" in
        // front.
        EXPECT_EQ(j["address_value"].get<std::uint64_t>(),
                  std::stoull(rec["address"], nullptr, 16));
        // CSV can only leave a missing caller empty, while JSON has to say null and not an empty
        // string.
        if (rec["caller"].empty()) {
            ++noCaller;
            EXPECT_TRUE(j["caller"].is_null());
        } else {
            EXPECT_EQ(j["caller"], rec["caller"]);
        }
        EXPECT_EQ(j["segment"], rec["segment"]);
        EXPECT_EQ(j["candidates"].get<int>(), std::stoi(rec["candidates"]));
        // wide is the CSV's main columns separated by tabs, with the container and inner offset
        // left out. An empty caller keeps its tab, so the columns after it stay in place.
        EXPECT_EQ(wide[i], rec["function"] + "\t" + rec["offset"] + "\t" + rec["kind"] + "\t" +
                               rec["address"] + "\t" + rec["caller"] + "\t" + rec["segment"] +
                               "\t" + rec["candidates"]);
        EXPECT_EQ(text[i], rec["function"] + "\t" + rec["offset"]);
    }
    EXPECT_EQ(noCaller, 2u); // OverlayStep's calls of Hash and Load
    // Without an address, JSON has null for it too.
    TTempDir dir;
    // No --segment is given and the dump has no byte order, so no site has an address.
    const tRunResult dump =
        Cli({"search", WriteXrefRamDump(dir), Xref("xref.cod"), "--format", "json"});
    ASSERT_EQ(dump.ExitCode, 0) << dump.Err;
    const auto dumpDoc = nlohmann::json::parse(dump.Out);
    for (const auto& r : dumpDoc["results"]) {
        EXPECT_TRUE(r["address"].is_null());
        EXPECT_TRUE(r["address_value"].is_null());
        EXPECT_TRUE(r["caller"].is_null());
    }
}

// The form is OFFSET=ADDRESS with an optional :SIZE, in hexadecimal or decimal. The texts here
// lack a part, hold something that is no number, have a negative offset, an address past 32 bits,
// or one part too many.
TEST(CrossReference, SegmentTextsThatDoNotReadAreUsageErrors) {
    for (const std::string text : {"0x8000", "=0x80400000", "0x8000=", "x=1", "0x8000=0x180000000",
                                   "0x8000=0x80400000:", "0x8000=0x80400000:x", "0x=1",
                                   "-1=0x80000000", "0x8000=0x80400000:0x10:0x10"}) {
        SCOPED_TRACE(text);
        const tRunResult r = Cli({"search", Xref("xref.z64"), Xref("xref.cod"), "--segment", text});
        // Exit code 2 is a usage error. With nothing on standard output, a mistyped segment cannot
        // pass for a search that found no calls.
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err, "");
    }
}

// Stores the word with its highest byte first: 0x80371240 becomes the bytes 80 37 12 40. The image
// is not made longer, so the four bytes must already be there.
void PutWordAt(std::string& image, std::size_t offset, std::uint32_t word) {
    for (int k = 0; k < 4; ++k)
        image[offset + k] = static_cast<char>(word >> (24 - 8 * k));
}

// xref.z64 made for each CIC: the script's boot word, an entry point that the CIC's boot code
// corrects to 0x80000400, and the header's checksum right or wrong. The facts follow the CIC and
// the call sites stand at objdump's addresses, the load address being corrected.
TEST(CrossReference, EachCicsLoadAddressAndChecksum) {
    // What each of these CICs adds to the entry point in the header. A CIC that is not listed
    // leaves it as it is.
    const std::map<std::string, std::uint32_t> correction = {{"6103", 0x100000},
                                                             {"6106", 0x200000}};
    const auto sums = ScriptChecksums();
    // Fixes the number of CICs covered, so that a script result which lost a line cannot quietly
    // shorten the loop.
    ASSERT_EQ(sums.size(), 5u);
    const auto nm = NmFunctions(Xref("xref.elf"));
    const auto jumps = ObjdumpJumps(Xref("xref.elf"));
    for (const tScriptChecksum& s : sums) {
        for (const bool right : {true, false}) {
            SCOPED_TRACE(s.Cic + (right ? " right" : " wrong"));
            std::string image = ReadFileBytes(Xref("xref.z64"));
            // The last word before 0x1000, where the boot code ends. It differs for each CIC here
            // and is what the image's CIC is to be told by.
            PutWordAt(image, 0xFFC, s.LastBootWord);
            // For 6103 the header gets 0x80100400 and for 6106 0x80200400. Both must lead to the
            // same load address, 0x80000400, as the other CICs' plain entry point does.
            const std::uint32_t entry =
                0x80000400 + (correction.count(s.Cic) ? correction.at(s.Cic) : 0);
            PutWordAt(image, 0x08, entry);
            // Flipping one bit makes sure that the stored word differs from the computed one,
            // whatever its value. The first word stays right, so a check that looked at it alone
            // would miss the difference.
            const std::uint32_t stored2 = right ? s.Word2 : s.Word2 ^ 0x80;
            PutWordAt(image, 0x10, s.Word1);
            PutWordAt(image, 0x14, stored2);
            TTempDir dir;
            const std::string rom = dir.Write("cic.z64", image);

            const tRunResult info = Cli({"info", rom, "--all"});
            ASSERT_EQ(info.ExitCode, 0) << info.Err;
            const auto lines = Lines(info.Out);
            // Asserted before the first five lines are skipped below; a shorter output would put
            // the start of that range past its end.
            ASSERT_EQ(lines.size(), 11u) << info.Out;
            const std::string computed = Hex(s.Word1) + " " + Hex(s.Word2);
            const std::vector<std::string> facts(lines.begin() + 5, lines.end());
            // The lists are compared whole, which checks the order of the facts as well. For a
            // wrong checksum the line shows both the computed words and those in the header.
            EXPECT_EQ(facts, (std::vector<std::string>{
                                 "Game code : NXRE", "Revision : 1", "CIC : " + s.Cic,
                                 "Entry point : " + Hex(entry), "Load address : 0x80000400",
                                 "Checksum : " + computed +
                                     (right ? " (matches the header)"
                                            : " (the header has " + Hex(s.Word1) + " " +
                                                  Hex(stored2) + ")")}));

            const auto json =
                nlohmann::json::parse(Cli({"info", rom, "--all", "--format", "json"}).Out);
            EXPECT_EQ(json["cic"], s.Cic);
            // The entry point is reported as the header has it and the load address after the
            // correction, so for 6103 and 6106 the two numbers differ.
            EXPECT_EQ(json["entry_point_value"].get<std::uint32_t>(), entry);
            EXPECT_EQ(json["load_address_value"].get<std::uint32_t>(), 0x80000400u);
            EXPECT_EQ(json["checksum"]["matches"], right);
            EXPECT_EQ(json["checksum"]["computed"], (nlohmann::json{Hex(s.Word1), Hex(s.Word2)}));
            EXPECT_EQ(json["checksum"]["header"], (nlohmann::json{Hex(s.Word1), Hex(stored2)}));
            // Each word's number beside its text.
            EXPECT_EQ(json["checksum"]["computed_value"], (nlohmann::json{s.Word1, s.Word2}));
            EXPECT_EQ(json["checksum"]["header_value"], (nlohmann::json{s.Word1, stored2}));
            // The image is long enough for all of these facts, so no reason for a missing one is
            // listed.
            EXPECT_TRUE(json["missing"].empty());

            if (!right)
                continue; // the checksum plays no part in the search
            // No option gives the main code's address here. Sites match objdump only if the
            // default segment starts at the corrected load address; for 6103 an uncorrected one
            // would put them 0x100000 too high.
            const tRunResult search = Cli({"search", rom, Xref("xref.cod"), "--format", "csv",
                                           "--segment", "0x8000=0x80400000"});
            ASSERT_EQ(search.ExitCode, 0) << search.Err;
            std::vector<tSite> expected;
            // No filter by name is needed, as xref.cod names all of the functions that the jumps
            // go to.
            for (const tObjdumpJump& j : jumps)
                expected.push_back(
                    {j.TargetName, Hex(j.Offset), j.Kind, Hex(j.Address), CallerOf(j, nm)});
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(SitesOfCsv(search.Out), expected);
        }
    }
}

// Cuts the image at points where some facts can no longer be worked out, and checks that each is
// replaced by its reason while the rest are still given. Text has the reason in the fact's own
// line, JSON has null in the field and the reason under "missing".
TEST(CrossReference, FactsThatTheFileCannotGiveSayWhy) {
    const std::string xref = ReadFileBytes(Xref("xref.z64"));
    struct Case {
        const char* Name;
        std::string Bytes;
        // Only the lines that matter to the case are listed; the others are merely counted.
        std::map<std::string, std::string> Lines;   // label -> line
        // The full set for the case, since it is compared with the whole "missing" object.
        std::map<std::string, std::string> Missing; // JSON field -> reason
    };
    const Case cases[] = {
        {"one word short of the checksum's range",
         xref.substr(0, 0x100FFC),
         {{"CIC", "CIC : 6102"},
          {"Checksum", "Checksum : none (the image is shorter than 0x101000 bytes)"}},
         {{"checksum", "the image is shorter than 0x101000 bytes"}}},
        {"boot code cut short",
         xref.substr(0, 0x800),
         {{"CIC", "CIC : none (the image is shorter than 0x1000 bytes)"},
          {"Entry point", "Entry point : 0x80000400"},
          {"Checksum", "Checksum : none (the image is shorter than 0x101000 bytes)"}},
         {{"cic", "the image is shorter than 0x1000 bytes"},
          {"checksum", "the image is shorter than 0x101000 bytes"}}},
        // A RAM dump or raw code: its first bytes are no header.
        {"no byte order",
         xref.substr(0x1000, 0x1000),
         {{"Game code", "Game code : none (the file has no byte order)"},
          {"CIC", "CIC : none (the file has no byte order)"},
          {"Load address", "Load address : none (the file has no byte order)"},
          {"Checksum", "Checksum : none (the file has no byte order)"}},
         {{"game_code", "the file has no byte order"},
          {"revision", "the file has no byte order"},
          {"cic", "the file has no byte order"},
          {"entry_point", "the file has no byte order"},
          {"load_address", "the file has no byte order"},
          {"checksum", "the file has no byte order"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string rom = dir.Write("short.z64", c.Bytes);
        const tRunResult info = Cli({"info", rom, "--all"});
        // A fact that cannot be given is not a failure of the command.
        ASSERT_EQ(info.ExitCode, 0) << info.Err;
        std::map<std::string, std::string> byLabel;
        // Keys each line by the text before its first " : ", so that a case can name the lines it
        // checks whatever their order.
        for (const std::string& line : Lines(info.Out))
            byLabel[line.substr(0, line.find(" : "))] = line;
        // A missing fact keeps its line. Lines that shared a label would fall together in the map
        // and make the count too small.
        EXPECT_EQ(byLabel.size(), 11u) << info.Out;
        for (const auto& [label, line] : c.Lines)
            EXPECT_EQ(byLabel[label], line);
        const tRunResult json = Cli({"info", rom, "--all", "--format", "json"});
        ASSERT_EQ(json.ExitCode, 0) << json.Err;
        const auto doc = nlohmann::json::parse(json.Out);
        // Compares the whole object, so a fact that goes missing without being expected fails the
        // case too.
        EXPECT_EQ(doc["missing"], nlohmann::json(c.Missing));
        // The field itself must still be in the document, holding null; a reason under "missing"
        // does not replace it.
        for (const auto& [field, reason] : c.Missing)
            EXPECT_TRUE(doc[field].is_null()) << field;
    }
}

// ---- targets ----

struct tTarget {
    // The address as printed, with eight upper-case digits.
    std::string Target;
    std::uint32_t Jal = 0, J = 0;
    // Empty for a target that no symbol names, which is also what the --unnamed cases filter by.
    std::string Name;
    // There is no operator< because these lists are not sorted before they are compared: the
    // command has to print its rows in order of address by itself.
    bool operator==(const tTarget&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const tTarget& t) {
        return out << t.Target << " " << t.Jal << " " << t.J << " [" << t.Name << "]";
    }
};

// Objdump's jumps counted by target (with `top` in place of the top four bits when given),
// named by `names` (address -> name).
std::vector<tTarget> TargetsOfObjdump(const std::string& elf,
                                      const std::map<std::uint32_t, std::string>& names,
                                      std::optional<std::uint32_t> top = std::nullopt) {
    // Keyed by address, so that the list built from it is in ascending order, the order expected
    // of the command.
    std::map<std::uint32_t, tTarget> counted;
    for (const tObjdumpJump& j : ObjdumpJumps(elf)) {
        // A jump holds only the low 28 bits of its target, and the top four come from where the
        // code runs. With `top` 0xA0000000 the target 0x8000046C becomes 0xA000046C.
        const std::uint32_t target = top ? (*top | (j.Target & 0x0FFFFFFF)) : j.Target;
        // A target seen for the first time is made here with both counts at zero.
        tTarget& t = counted[target];
        t.Target = Hex(target);
        ++(j.Kind == "JAL" ? t.Jal : t.J);
        // Looked up by the full address, top bits included, so a target moved to 0xA000046C would
        // not take the name of a row at 0x8000046C.
        t.Name = names.count(target) ? names.at(target) : "";
    }
    std::vector<tTarget> out;
    for (const auto& [address, t] : counted)
        out.push_back(t);
    return out;
}

std::vector<tTarget> TargetsOfCsv(const std::string& csv) {
    // at() throws on empty output, where [] would read past the end. Even a listing without rows
    // must have its heading.
    EXPECT_EQ(Lines(csv, "\r\n").at(0), "target,jal,j,function,segment");
    std::vector<tTarget> out;
    for (auto& r : CsvRecords(csv))
        out.push_back({r["target"], static_cast<std::uint32_t>(std::stoul(r["jal"])),
                       static_cast<std::uint32_t>(std::stoul(r["j"])), r["function"]});
    return out;
}

// Turns nm's map round. Should two names share an address, the last in alphabetical order stays.
std::map<std::uint32_t, std::string> ByAddress(const std::map<std::string, std::uint32_t>& nm) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& [name, address] : nm)
        out[address] = name;
    return out;
}

TEST(CrossReference, TargetsAreObjdumpsJumpsCountedByTarget) {
    const auto sampleNames = ByAddress(NmFunctions(Sample("sample.elf")));
    auto xrefMapNames = ByAddress(NmFunctions(Xref("xref.elf")));
    xrefMapNames.erase(0x80400000); // OverlayStep is static: not in the map
    auto withoutMix = sampleNames;
    // Mix's address. Dropping it gives the expected table for the symbol file without Mix that is
    // built below; its calls must still be counted, only without a name.
    withoutMix.erase(0x8000046C);
    std::string codWithoutMix;
    // Copies the symbol file without the lines that have ",Mix" in them, putting back the CR LF
    // that the splitting took off.
    for (const std::string& line : Lines(ReadFileBytes(Sample("sample.cod")), "\r\n")) {
        if (line.find(",Mix") == std::string::npos && !line.empty())
            codWithoutMix += line + "\r\n";
    }
    // Applies --min-calls and --unnamed to the expected rows. A row stays when its JAL and J
    // counts together reach the minimum and, if only unnamed ones are wanted, it has no name. The
    // order is kept, and since `all` is a copy the caller's list does not change.
    auto keep = [](std::vector<tTarget> all, std::uint32_t minCalls, bool unnamed) {
        std::erase_if(all, [&](const tTarget& t) {
            return t.Jal + t.J < minCalls || (unnamed && !t.Name.empty());
        });
        return all;
    };
    const auto sample = TargetsOfObjdump(Sample("sample.elf"), sampleNames);
    // Makes sure there are rows to compare, and rows for the filters to take away.
    ASSERT_GE(sample.size(), 5u);
    struct Case {
        const char* Name;
        std::string Image;
        // A function because the file without Mix has to be written into the case's own directory.
        // nullptr leaves it empty, and the command then runs with the image alone.
        std::function<std::string(const TTempDir&)> Symbols; // empty: none
        std::vector<std::string> Args;
        std::vector<tTarget> Expected;
    };
    const Case cases[] = {
        {"sample",
         Sample("sample.z64"),
         [](const TTempDir&) { return Sample("sample.cod"); },
         {},
         sample},
        {"sample without symbols",
         Sample("sample.z64"),
         nullptr,
         {},
         TargetsOfObjdump(Sample("sample.elf"), {})},
        {"sample without Mix",
         Sample("sample.z64"),
         [&](const TTempDir& d) { return d.Write("nomix.cod", codWithoutMix); },
         {},
         TargetsOfObjdump(Sample("sample.elf"), withoutMix)},
        {"sample without Mix, unnamed",
         Sample("sample.z64"),
         [&](const TTempDir& d) { return d.Write("nomix.cod", codWithoutMix); },
         {"--unnamed"},
         keep(TargetsOfObjdump(Sample("sample.elf"), withoutMix), 0, true)},
        {"min-calls 0",
         Sample("sample.z64"),
         [](const TTempDir&) { return Sample("sample.cod"); },
         {"--min-calls", "0"},
         sample},
        {"min-calls 2",
         Sample("sample.z64"),
         [](const TTempDir&) { return Sample("sample.cod"); },
         {"--min-calls", "2"},
         keep(sample, 2, false)},
        {"min-calls 4",
         Sample("sample.z64"),
         [](const TTempDir&) { return Sample("sample.cod"); },
         {"--min-calls", "4"},
         keep(sample, 4, false)},
        {"min-calls above every count",
         Sample("sample.z64"),
         [](const TTempDir&) { return Sample("sample.cod"); },
         {"--min-calls", "1000"},
         {}},
        {"min-calls 2, unnamed",
         Sample("sample.z64"),
         [&](const TTempDir& d) { return d.Write("nomix.cod", codWithoutMix); },
         {"--min-calls", "2", "--unnamed"},
         keep(TargetsOfObjdump(Sample("sample.elf"), withoutMix), 2, true)},
        // The delay slots of an uncached segment give every target the top bits 0xA.
        {"sample in uncached memory",
         Sample("sample.z64"),
         [](const TTempDir&) { return Sample("sample.cod"); },
         {"--segment", "0x1000=0xA0000400"},
         TargetsOfObjdump(Sample("sample.elf"), {}, 0xA0000000)},
        {"xref with its map",
         Xref("xref.z64"),
         [](const TTempDir&) { return Xref("xref.map"); },
         {},
         TargetsOfObjdump(Xref("xref.elf"), xrefMapNames)},
        {"xref with nm output and the overlay",
         Xref("xref.z64"),
         [](const TTempDir&) { return Xref("xref.nm"); },
         {"--segment", "0x8000=0x80400000"},
         TargetsOfObjdump(Xref("xref.elf"), ByAddress(NmFunctions(Xref("xref.elf"))))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        std::vector<std::string> args = {"targets", c.Image};
        if (c.Symbols)
            args.push_back(c.Symbols(dir));
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        // The format is put last on purpose: the JSON run below reuses this list by replacing its
        // last element. `args` itself stays without a format and gives the default, text.
        std::vector<std::string> csvArgs = args;
        csvArgs.insert(csvArgs.end(), {"--format", "csv"});
        const tRunResult csv = Cli(csvArgs);
        ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
        EXPECT_EQ(TargetsOfCsv(csv.Out), c.Expected);

        // Text and JSON hold the same rows.
        const tRunResult text = Cli(args);
        ASSERT_EQ(text.ExitCode, 0) << text.Err;
        std::vector<std::string> expectedText;
        // An unnamed target still ends in a tab, with an empty last column.
        for (const tTarget& t : c.Expected)
            expectedText.push_back(t.Target + "\t" + std::to_string(t.Jal) + "\t" +
                                   std::to_string(t.J) + "\t" + t.Name);
        EXPECT_EQ(Lines(text.Out), expectedText);
        csvArgs.back() = "json";
        const tRunResult json = Cli(csvArgs);
        ASSERT_EQ(json.ExitCode, 0) << json.Err;
        const auto doc = nlohmann::json::parse(json.Out);
        // With a minimum above all counts the list is empty but must still be an array. A loop
        // over null would run zero times and look the same.
        ASSERT_TRUE(doc["targets"].is_array());
        std::vector<tTarget> fromJson;
        for (const auto& t : doc["targets"]) {
            EXPECT_EQ(t["target_value"].get<std::uint32_t>(),
                      std::stoul(t["target"].get<std::string>(), nullptr, 16));
            fromJson.push_back({t["target"].get<std::string>(), t["jal"].get<std::uint32_t>(),
                                t["j"].get<std::uint32_t>(),
                                t["function"].is_null() ? "" : t["function"].get<std::string>()});
        }
        // The null of an unnamed target was turned into an empty name above, so one expected list
        // serves all three formats.
        EXPECT_EQ(fromJson, c.Expected);
    }
}

// Words placed by hand: a JAL in the boot code (outside every segment: the cached memory's top
// bits), one at the default segment's start, and one as the last word of a segment whose next
// word is the first of the next 256 MiB.
TEST(CrossReference, TargetsTakeTheDelaySlotsTopBits) {
    // Just long enough for the three hand-placed words; with so few, each case can state its whole
    // output.
    auto image = MakeImage("TOPS", 'E', 0x1100);
    PutWord(image, 0x08, 0x80000400);   // entry point
    // The top six bits, 3, make it a JAL, and the low 26 count words: 0x100 * 4 = 0x400. Only the
    // case that maps 0x800 to 0xB0000000 changes its top bits, giving 0xB0000400.
    PutWord(image, 0x800, 0x0C000100);  // JAL 0x?0000400
    // Index 0x104 gives 0x410. At the default segment's start it runs at 0x80000400 and calls
    // 0x80000410; mapped to 0xA0000000 it calls 0xA0000410.
    PutWord(image, 0x1000, 0x0C000104); // JAL 0x?0000410
    // Opcode 2 is J, and 0x108 * 4 = 0x420. Mapped to 0x8FFFFFFC, its delay slot is at 0x90000000,
    // so the target is 0x90000420 and the row High names it. Taking the top bits from the jump's
    // own address would give 0x80000420.
    PutWord(image, 0x1080, 0x08000108); // J 0x?0000420
    TTempDir dir;
    const std::string rom = dir.Write("tops.z64", image);
    // Three rows at 0x80000400: the first in table order ("0x" before "0X", equal captions in
    // file order) names the target.
    const std::string cod = dir.Write("t.cod", "0X80000400,Upper\r\n0x80000400,Low\r\n"
                                               "0x80000400,Later\r\n0x90000420,High\r\n");
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::string Expected;
    };
    const Case cases[] = {
        // The last column is the segment whose RAM holds the target, named by its offset.
        {"default segment",
         {},
         "0x80000400,1,0,Low,0x00001000\r\n0x80000410,1,0,,0x00001000\r\n"
         "0x80000420,0,1,,0x00001000\r\n"},
        {"uncached",
         {"--segment", "0x1000=0xA0000000"},
         "0x80000400,1,0,Low,\r\n0xA0000410,1,0,,\r\n0xA0000420,0,1,,\r\n"},
        {"delay slot in the next 256 MiB",
         {"--segment", "0x1080=0x8FFFFFFC:4"},
         "0x80000400,1,0,Low,0x00001000\r\n0x80000410,1,0,,0x00001000\r\n"
         "0x90000420,0,1,High,\r\n"},
        {"boot code given a segment",
         {"--segment", "0x800=0xB0000000:4"},
         "0x80000410,1,0,,0x00001000\r\n0x80000420,0,1,,0x00001000\r\n0xB0000400,1,0,,\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = {"targets", rom, cod, "--format", "csv"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const tRunResult r = Cli(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        // The text is compared whole, which covers the order of the rows and the segment column
        // that TargetsOfCsv leaves out.
        EXPECT_EQ(r.Out, "target,jal,j,function,segment\r\n" + c.Expected);
    }
}

} // namespace

namespace {

// Tens of thousands of targets, named and counted in chunks on several threads: every row the
// table names by its first row at that address, with --unnamed and --min-calls as well.
TEST(CrossReference, ManyTargetsAreNamedByTheFirstRowAtTheirAddress) {
    constexpr std::uint32_t Count = 60000;
    std::vector<std::uint8_t> image(4, 0); // no byte order: every target in cached memory
    std::map<std::uint32_t, tTarget> expected;
    // Adds one call to the end of the image and counts it in `expected` at the same time, so the
    // two cannot drift apart.
    const auto call = [&](std::uint32_t index, bool jal) {
        // Targets stand eight bytes apart from 0x80000000, all within one 256 MiB region, so the
        // 26-bit index can hold them.
        const std::uint32_t target = 0x80000000 + 8 * index;
        image.resize(image.size() + 4);
        // Shifts bind tighter than & and |, so this reads as the opcode over the masked word
        // index. Index 1 as a JAL has the target 0x80000008 and gives the word 0x0C000002.
        PutWord(image, image.size() - 4, (jal ? 3u : 2u) << 26 | (target >> 2 & 0x03FFFFFF));
        tTarget& t = expected[target];
        t.Target = Hex(target);
        ++(jal ? t.Jal : t.J);
    };
    // Calls each target once; every third one gets a J, so both counts are in use.
    for (std::uint32_t i = 0; i < Count; ++i)
        call(i, i % 3 != 0);
    // Calls 12000 of the targets a second time. Many of these calls stand far from the first ones
    // in the image, so counts found in different chunks have to be added up.
    for (std::uint32_t i = 0; i < Count; i += 5)
        call(Count - 1 - i, true); // again, from the other end
    std::string cod;
    // Names every fourth target, which leaves enough rows on both sides for --unnamed.
    for (std::uint32_t i = 0; i < Count; i += 4) {
        char line[64];
        std::snprintf(line, sizeof line, "0x%08X,f%u\r\n", 0x80000000 + 8 * i, i);
        cod += line;
        if (i % 1000 == 0) { // a second row at the address: the first one names it
            std::snprintf(line, sizeof line, "0x%08X,second%u\r\n", 0x80000000 + 8 * i, i);
            cod += line;
        }
        // The name of the first row, also where a second one was written. The entry is already
        // there, as each index was called above.
        expected[0x80000000 + 8 * i].Name = "f" + std::to_string(i);
    }
    std::vector<tTarget> all;
    for (const auto& [address, t] : expected)
        all.push_back(t);

    TTempDir dir;
    const std::string imagePath = dir.Write("many.bin", image);
    const std::string codPath = dir.Write("many.cod", cod);
    const auto targets = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"targets", imagePath, codPath, "--format", "csv"};
        args.insert(args.end(), more.begin(), more.end());
        const tRunResult run = Cli(args);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return TargetsOfCsv(run.Out);
    };
    EXPECT_EQ(targets({}), all);
    std::vector<tTarget> unnamed, twice;
    std::copy_if(all.begin(), all.end(), std::back_inserter(unnamed),
                 [](const tTarget& t) { return t.Name.empty(); });
    std::copy_if(all.begin(), all.end(), std::back_inserter(twice),
                 [](const tTarget& t) { return t.Jal + t.J >= 2; });
    // Shows that the repeated calls really produced targets with two calls; otherwise the
    // --min-calls comparison would say little.
    ASSERT_GT(twice.size(), 10000u);
    EXPECT_EQ(targets({"--unnamed"}), unnamed);
    EXPECT_EQ(targets({"--min-calls", "2"}), twice);
}

// A segment ends where RAM addresses end: a word past 0xFFFFFFFC has no address and no caller
// (once it had one wrapped round to the bottom of memory, where a function could be its caller).
TEST(CrossReference, NoAddressPastTheEndOfRam) {
    // Zero words are no calls, so the two words placed below are the only sites.
    std::string image(0x4000, '\0');
    // Gives the file a byte order, and with it a default segment starting at the entry point set
    // in the next line.
    PutWordAt(image, 0, 0x80371240);
    PutWordAt(image, 8, 0x80000400);
    // The given segment maps 0x2000 to 0xFFFFF000, so offset 0x2FFC is 0xFFC further on, at the
    // last word that a 32-bit address can reach.
    PutWordAt(image, 0x2FFC, MakeCallWord(OpcodeJAL, 0x80000400)); // at 0xFFFFFFFC
    PutWordAt(image, 0x3000, MakeCallWord(OpcodeJ, 0x80000400));   // once at 0x00000000
    TTempDir dir;
    const std::string rom = dir.Write("top.z64", image);
    // "bottom" lies where an address that wrapped round would land and would be named as the
    // caller. "entry" is the target of both calls, and "top" is the caller within the given
    // segment.
    const std::string cod = dir.Write("top.cod", "0x00000000,bottom\r\n0x80000400,entry\r\n"
                                                 "0xFFFFF000,top\r\n");
    const tRunResult r =
        Cli({"search", "--format", "csv", "--segment", "0x2000=0xFFFFF000", rom, cod});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // The given segment stops at 0x3000, and from there the default one applies again: 0x80000400
    // + 0x3000 - 0x1000 = 0x80002400, which is entry+0x2000. The first site, at 0xFFFFFFFC, is
    // still within the given segment as top+0xFFC.
    EXPECT_EQ(SitesOfCsv(r.Out),
              (std::vector<tSite>{{"entry", "0x00002FFC", "JAL", "0xFFFFFFFC", "top+0xFFC"},
                                  {"entry", "0x00003000", "J", "0x80002400", "entry+0x2000"}}));
}

} // namespace

// Runs the built callsite64-cli as a user's script would.
#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CliRun.h"
#include "support/Programs.h"
#include "support/TestSupport.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

std::string SampleImage() {
    return SampleDir() + "/sample.z64";
}
std::string SampleSymbols() {
    return SampleDir() + "/sample.cod";
}

// The objdump call sites, sorted by name, then offset (the search appends in file order and the
// results list keeps equal names in that order).
tPairs ExpectedCallSites() {
    tPairs sites = SampleCallSitesFromObjdump(SampleFunctionsFromNm());
    std::stable_sort(sites.begin(), sites.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return sites;
}

TEST(Cli, InfoPrintsTheStatusValuesInEveryByteOrder) {
    TTempDir dir;
    const auto image = MakeImage("MY GAME", 'P', 128);
    const char* formats[] = {"N64", "V64", "Swaped N64", "Swaped V64"};
    for (std::uint8_t f = 1; f <= 4; ++f) {
        SCOPED_TRACE(formats[f - 1]);
        const tRunResult r = Cli({"info", dir.Write("game.z64", InFormat(image, f))});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        // The zero bytes that pad the name are shown escaped, as every control byte is.
        std::string padding;
        for (int i = 0; i < 13; ++i)
            padding += "\\x00";
        EXPECT_EQ(r.Out, "Filename : game.z64\nName : MY GAME" + padding +
                             "\nCountry : P\nSize : 128\nFormat : " + formats[f - 1] + "\n");
    }
    const tRunResult raw = Cli({"info", dir.Write("code.bin", std::string(4096, '\x11'))});
    EXPECT_EQ(raw.ExitCode, 0);
    EXPECT_EQ(raw.Out,
              "Filename : code.bin\nName : -\nCountry : -\nSize : 4096 bytes\nFormat : N64\n");
}

TEST(Cli, SearchTextGivesTheDisassemblersCallSites) {
    const tRunResult r = Cli({"search", SampleImage(), SampleSymbols()});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    tPairs found;
    for (const std::string& line : Lines(r.Out)) {
        const auto tab = line.find('\t');
        found.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    EXPECT_EQ(found, ExpectedCallSites());
}

TEST(Cli, SearchCsvAndJsonCarryTheKind) {
    const tPairs expected = ExpectedCallSites();
    const tRunResult csv = Cli({"search", SampleImage(), SampleSymbols(), "--format", "csv"});
    ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
    const auto records = Lines(csv.Out, "\r\n");
    ASSERT_EQ(records.size(), expected.size() + 1);
    EXPECT_EQ(records[0],
              "function,offset,kind,address,caller,container,inner_offset,segment,candidates");
    // The default segment is named by its file offset; one row at each target.
    EXPECT_EQ(records[1], "Loop,0x00001010,JAL,0x80000410,GameMain+0x10,,,0x00001000,1");
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "Step,0x000010D0,J,0x800004D0,TailStep+0x0,,,0x00001000,1"),
              records.end());

    const tRunResult json = Cli({"search", SampleImage(), SampleSymbols(), "--format", "json"});
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    const auto doc = nlohmann::json::parse(json.Out);
    EXPECT_EQ(doc["image"]["filename"], "sample.z64");
    EXPECT_EQ(doc["image"]["format"], "N64");
    ASSERT_EQ(doc["results"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& r = doc["results"][i];
        EXPECT_EQ(r["function"], expected[i].first);
        EXPECT_EQ(r["offset"], expected[i].second);
        EXPECT_EQ(r["offset_value"].get<std::uint64_t>(),
                  std::stoull(expected[i].second, nullptr, 16));
        EXPECT_EQ(r["segment"], "0x00001000");
        EXPECT_EQ(r["candidates"], 1);
        EXPECT_EQ(Lines(csv.Out, "\r\n")[i + 1],
                  expected[i].first + "," + expected[i].second + "," +
                      r["kind"].get<std::string>() + "," + r["address"].get<std::string>() + "," +
                      r["caller"].get<std::string>() + ",,,0x00001000,1");
    }
}

TEST(Cli, SymbolSelectsRowsByAddressOrName) {
    struct Case {
        const char* Name;
        std::vector<std::string> Selection;
        std::string Expected;
    };
    const Case cases[] = {
        {"by-address",
         {"--symbol", "0x8000046C"},
         "Mix\t0x00001020\nMix\t0x00001098\nMix\t0x000010C8\n"},
        {"by-name", {"--symbol", "TailStep"}, "TailStep\t0x00001108\n"},
        {"two",
         {"--symbol", "TailStep", "--symbol", "0x8000046C"},
         "Mix\t0x00001020\nMix\t0x00001098\nMix\t0x000010C8\nTailStep\t0x00001108\n"},
        {"never-called", {"--symbol", "Unused"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = {"search", SampleImage(), SampleSymbols()};
        args.insert(args.end(), c.Selection.begin(), c.Selection.end());
        const tRunResult r = Cli(args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, c.Expected);
    }
    const tRunResult none = Cli({"search", SampleImage(), SampleSymbols(), "--symbol", "Nope"});
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_EQ(none.Out, "");
    EXPECT_NE(none.Err.find("\"Nope\""), std::string::npos) << none.Err;
}

TEST(Cli, InvalidLinesGoToStandardErrorAndTheResultsStayComplete) {
    TTempDir dir;
    const std::string cod = dir.Write("mixed.cod", "bad line\r\n" + ReadFileBytes(SampleSymbols()) +
                                                       "80000400,NoPrefix\n");
    const tRunResult r = Cli({"search", SampleImage(), cod});
    EXPECT_EQ(r.ExitCode, 0);
    // Each with its place: the file and the line's number.
    const std::size_t last = Lines(ReadFileBytes(SampleSymbols()), "\r\n").size() + 2;
    EXPECT_EQ(r.Err, "callsite64-cli: " + cod +
                         ":1: Invalid Symbol : bad line\ncallsite64-cli: " + cod + ":" +
                         std::to_string(last) + ": Invalid Symbol : 80000400,NoPrefix\n");
    EXPECT_EQ(Lines(r.Out).size(), ExpectedCallSites().size());
}

TEST(Cli, FailuresExitWithOneAndNameTheFile) {
    TTempDir dir;
    const std::string missing = dir.File("missing.z64");
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::string Message;
    };
    const Case cases[] = {
        {"missing-image",
         {"search", missing, SampleSymbols()},
         "Cannot open \"" + missing + "\": No such file or directory"},
        {"missing-symbols",
         {"search", SampleImage(), dir.File("none.cod")},
         "Cannot open \"" + dir.File("none.cod") + "\": No such file or directory"},
        {"info-missing", {"info", missing}, "Cannot open \"" + missing + "\""},
        {"directory", {"info", dir.Path().string()}, "directory"},
        {"bad-offset", {"search", SampleImage(), dir.Write("bad.cod", "0xZZ,Bad\r\n")}, "0xZZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const tRunResult r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    }
}

// The window keeps an image shorter than its header loaded after the message and can search it;
// on the command line the message fails the command, which writes nothing (no CSV header, no
// JSON object) and exits with 1, whichever command it is.
TEST(Cli, ImageShorterThanItsHeaderFailsEveryCommand) {
    TTempDir dir;
    auto image = MakeImage("SHORT", 'E', 63);
    PutWord(image, 56, 0x0C000100);
    const std::string shortRom = dir.Write("short.z64", image);
    const std::string tiny = dir.Write("tiny.z64", std::string("\x80\x37\x12\x40\0\0\0\0\0\0", 10));
    const std::string cod = dir.Write("s.cod", "0x80000400,Boot\r\n");
    const std::string map = SampleDir() + "/sample.map";
    for (const std::string& rom : {shortRom, tiny}) {
        for (const std::vector<std::string>& args : {
                 std::vector<std::string>{"search", rom, cod},
                 {"search", rom, map, "--format", "csv"},
                 {"search", rom, cod, "--format", "json"},
                 {"search", rom, cod, "--format", "wide", "--decompress"},
                 {"targets", rom},
                 {"targets", rom, cod, "--format", "csv"},
                 {"blocks", rom},
                 {"blocks", rom, "--format", "json"},
                 {"info", rom},
                 {"info", rom, "--all", "--format", "json"},
             }) {
            SCOPED_TRACE(rom + " " + args[0] + " " + args.back());
            const tRunResult r = Cli(args);
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_EQ(r.Out, "");
            EXPECT_EQ(r.Err,
                      "callsite64-cli: Cannot read \"" + rom + "\": Read beyond end of file\n");
        }
    }
}

// What the symbol file has to say comes after the image has loaded, and not at all when it cannot
// be: the image's failure is the one line. So too for targets, whose pass over the image runs
// while a COD file is read (on one thread, after it): a file refused with --strict leaves no row.
TEST(Cli, SymbolFileMessagesComeOnlyOnceTheImageHasLoaded) {
    TTempDir dir;
    const std::string shortRom = dir.Write("short.z64", MakeImage("SHORT", 'E', 63));
    std::string lines = "junk one\n0x80000400,Boot\njunk two\n";
    for (int i = 0; i < 20000; ++i)
        lines += "0x8" + std::to_string(1000000 + i) + ",f" + std::to_string(i) + "\n";
    const std::string cod = dir.Write("bad.cod", lines);
    for (const char* command : {"search", "targets"}) {
        for (const bool strict : {false, true}) {
            for (const bool oneThread : {false, true}) {
                SCOPED_TRACE(std::string(command) + (strict ? " --strict" : "") +
                             (oneThread ? " -j 1" : ""));
                std::vector<std::string> args = {command, shortRom, cod};
                if (strict)
                    args.push_back("--strict");
                if (oneThread)
                    args.insert(args.end(), {"-j", "1"});
                const tRunResult failed = Cli(args);
                EXPECT_EQ(failed.ExitCode, 1);
                EXPECT_EQ(failed.Err, "callsite64-cli: Cannot read \"" + shortRom +
                                          "\": Read beyond end of file\n");
                args[1] = SampleImage();
                const tRunResult read = Cli(args);
                EXPECT_EQ(read.ExitCode, strict ? 1 : 0);
                if (strict) {
                    EXPECT_EQ(read.Out, "");
                }
                EXPECT_EQ(read.Err, "callsite64-cli: " + cod + ":1: Invalid Symbol : junk one\n" +
                                        "callsite64-cli: " + cod +
                                        ":3: Invalid Symbol : junk two\n" +
                                        (strict ? "callsite64-cli: " + cod +
                                                      ": 2 lines are not a symbol (--strict)\n"
                                                : ""));
            }
        }
    }
}

TEST(Cli, UsageErrorsExitWithTwoAndHelpWithZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          {"bogus"},
          {"search", SampleImage()},
          {"search", SampleImage(), SampleSymbols(), "--format", "xml"},
          {"info"},
          {"info", "a", "b"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args.back());
        const tRunResult r = Cli(args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err, "");
    }
    const tRunResult help = Cli({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Out.find("search"), std::string::npos);
    const tRunResult version = Cli({"--version"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out.rfind("callsite64-cli ", 0), 0u);
}

TEST(Cli, JsonHoldsNamesWithHighBytesAsLatin1) {
    TTempDir dir;
    auto image = MakeImage("\xC4\xD6 GAME", 'E', 0x100);
    PutWord(image, 0x80, 0x0C000100);
    PutWord(image, 0x90, 0x08000100);
    const std::string rom = dir.Write("g.z64", image);
    const std::string cod = dir.Write("g.cod", "0x80000400,Gr\xFC\xDF"
                                               "e, \"quoted\"\r\n");
    const tRunResult json = Cli({"search", rom, cod, "--format", "json"});
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    const auto doc = nlohmann::json::parse(json.Out);
    EXPECT_EQ(doc["image"]["name"].get<std::string>().substr(0, 6), "\u00C4\u00D6 G"); // UTF-8
    ASSERT_EQ(doc["results"].size(), 2u);
    EXPECT_EQ(doc["results"][0]["function"], "Gr\u00FC\u00DFe, \"quoted\"");
    EXPECT_EQ(doc["results"][0]["kind"], "JAL");
    EXPECT_EQ(doc["results"][1]["kind"], "J");

    const tRunResult csv = Cli({"search", rom, cod, "--format", "csv"});
    // The header and the boot code lie outside every segment: no address, no caller.
    EXPECT_EQ(csv.Out,
              "function,offset,kind,address,caller,container,inner_offset,segment,candidates\r\n"
              "\"Gr\xFC\xDF"
              "e, \"\"quoted\"\"\",0x00000080,JAL,,,,,,1\r\n"
              "\"Gr\xFC\xDF"
              "e, \"\"quoted\"\"\",0x00000090,J,,,,,,1\r\n");
    const tRunResult text = Cli({"search", rom, cod});
    EXPECT_EQ(text.Out, "Gr\xFC\xDF"
                        "e, \"quoted\"\t0x00000080\nGr\xFC\xDF"
                        "e, \"quoted\"\t0x00000090\n");
}

TEST(Cli, OutputThatCannotBeWrittenIsAFailure) {
    for (const tStdout where : {tStdout::DevFull, tStdout::Closed}) {
        SCOPED_TRACE(where == tStdout::DevFull ? "/dev/full" : "closed");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"info", SampleImage()},
              {"search", SampleImage(), SampleSymbols()},
              {"search", SampleImage(), SampleSymbols(), "--format", "json"}}) {
            SCOPED_TRACE(args[0]);
            std::vector<std::string> argv = args;
            argv.insert(argv.begin(), CALLSITE64_CLI);
            const tRunResult r = RunProgram(argv, {where});
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_EQ(r.Err.rfind("callsite64-cli: cannot write the output: ", 0), 0u) << r.Err;
            EXPECT_NE(r.Err.find(where == tStdout::DevFull ? "No space left on device"
                                                           : "Bad file descriptor"),
                      std::string::npos)
                << r.Err;
        }
    }
}

TEST(Cli, BytesFromFilesReachTheTerminalEscaped) {
    TTempDir dir;
    // A name with a line end, a tab, an escape sequence and a backslash.
    auto image = MakeImage("A\nCountry : J\x1B[2J", 'E', 0x100);
    PutWord(image, 0x80, 0x0C000100);
    const std::string rom = dir.Write("g.z64", image);
    const char lines[] = "0x80000400,Tab\tEsc\x1B[31m\\\x7F\r\n"
                         "0x8\0ZZ,Zero\r\n";
    // A zero byte in the first block tells a binary file: this one lies beyond it.
    std::string padding;
    while (padding.size() < 64 * 1024)
        padding += "0x80000500,Padding\r\n";
    const std::string cod = dir.Write("g.cod", padding + std::string(lines, sizeof lines - 1));

    const tRunResult info = Cli({"info", rom});
    EXPECT_EQ(Lines(info.Out)[1], "Name : A\\x0ACountry : J\\x1B[2J\\x00\\x00\\x00");
    EXPECT_EQ(Lines(info.Out).size(), 5u);

    const tRunResult text = Cli({"search", rom, cod, "--symbol", "Tab\tEsc\x1B[31m\\\x7F"});
    EXPECT_EQ(text.ExitCode, 0) << text.Err;
    EXPECT_EQ(text.Out, "Tab\\x09Esc\\x1B[31m\\\\\\x7F\t0x00000080\n");
    // CSV and JSON hold every byte exactly.
    const tRunResult csv = Cli({"search", rom, cod, "--symbol", "Zero"});
    EXPECT_EQ(csv.ExitCode, 1);
    EXPECT_NE(csv.Err.find("0x8\\x00ZZ"), std::string::npos) << csv.Err; // not cut at the zero
    const tRunResult json = Cli({"search", rom, cod, "--symbol", "0x80000400", "--format", "json"});
    EXPECT_EQ(nlohmann::json::parse(json.Out)["results"][0]["function"], "Tab\tEsc\x1B[31m\\\x7F");
}

TEST(Cli, ManyInvalidLinesAreWrittenInFewCalls) {
    TTempDir dir;
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "bad line " + std::to_string(i) + "\r\n";
    const std::string cod = dir.Write("bad.cod", text);
    const tRunResult r = Cli({"search", SampleImage(), cod});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(Lines(r.Err).size(), 20001u); // and the warning of a file without rows
    EXPECT_EQ(Lines(r.Err)[19999],
              "callsite64-cli: " + cod + ":20000: Invalid Symbol : bad line 19999");
    // Two calls a line once; now a few dozen for the whole file.
    EXPECT_LT(r.WriteCalls, 200u);
}

} // namespace

namespace {

TEST(Cli, AFileSizeLimitMakesASaveFailNotTheProgram) {
    TTempDir dir;
    std::string rows;
    for (int i = 0; i < 5000; ++i)
        rows += "0x8" + std::to_string(1000000 + i) + ",Function" + std::to_string(i) + "\r\n";
    const std::string cod = dir.Write("big.cod", rows);
    const std::string out = dir.Write("out.cod", "0x1,old\r\n");
    // prlimit leaves SIGXFSZ at its default, which would end the program.
    const tRunResult r =
        RunProgram({"prlimit", "--fsize=4096", CALLSITE64_CLI, "convert", cod, "--output", out});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(r.Err.find("File too large"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFileBytes(out), "0x1,old\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              2); // no temporary file stays
}

} // namespace

namespace {

// Each list option takes the one word after it, so that it may stand before the files, between
// them or after them, and the files stay files.
TEST(Cli, ListOptionsTakeOneValueEachBeforeOrAfterTheFiles) {
    const std::string image = SampleImage();
    const std::string nm = SampleDir() + "/sample.nm";
    const std::vector<std::string> symbols = {"--symbol", "Mix", "--symbol", "0x800004D0"};
    const std::vector<std::string> segments = {"--segment", "0x1000=0x90000400:0xC0", "--segment",
                                               "0x10C0=0xA00004C0"};
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        std::string Expected;
    };
    // Unnamed segments are named by their file offsets.
    const std::string sites = "Mix\t0x00001020\tJAL\t0x90000420\t\t0x00001000\t1\n"
                              "Mix\t0x00001098\tJAL\t0x90000498\t\t0x00001000\t1\n"
                              "Mix\t0x000010C8\tJ\t0xA00004C8\t\t0x000010C0\t1\n"
                              "TailStep\t0x00001108\tJAL\t0xA0000508\t\t0x000010C0\t1\n";
    // The sample's names are at 0x800004..: none names a target in these segments.
    const std::string targets =
        "target,jal,j,function,segment\r\n"
        "0x90000440,3,0,,0x00001000\r\n0x90000450,2,0,,0x00001000\r\n"
        "0x9000046C,2,0,,0x00001000\r\n0x900004E4,1,0,,\r\n0xA0000450,1,1,,\r\n"
        "0xA000046C,0,1,,\r\n0xA0000488,1,1,,\r\n0xA00004D0,1,0,,0x000010C0\r\n";
    const Case cases[] = {
        {"search, every list option in front",
         join(join(join({"search"}, symbols), segments),
              {image, SampleSymbols(), "--format", "wide"}),
         sites},
        {"search, every list option after",
         join(join({"search", image, SampleSymbols(), "--format", "wide"}, segments), symbols),
         sites},
        {"search, list options between the files",
         join(join(join({"search", image}, segments), symbols),
              {SampleSymbols(), "--format", "wide"}),
         sites},
        {"targets, every list option in front",
         join(join({"targets"}, segments), {image, nm, "--format", "csv", "--min-calls", "1"}),
         targets},
        {"targets without symbols, every list option in front",
         join(join({"targets"}, segments), {image, "--format", "csv"}), targets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const tRunResult r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, c.Expected);
    }
    // A second word after an option is no value of it but a file: the symbol file (the files
    // before it images), which does not open.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"search", image, SampleSymbols(), "--symbol", "Mix", "Loop"},
          {"search", image, SampleSymbols(), "--segment", "0x1000=0x90000400", "0x2000=0"},
          {"targets", image, "--segment", "0x1000=0x90000400", nm, "0x2000=0"}}) {
        SCOPED_TRACE(args.back());
        const tRunResult r = Cli(args);
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(args.back()), std::string::npos) << r.Err;
    }
}

// An image, in any byte order, or another binary file given as the symbol file (most often the
// two files swapped) is refused in one line that names it, before anything is read as lines.
TEST(Cli, ABinaryFileGivenAsTheSymbolFileIsRefused) {
    TTempDir dir;
    const std::string sample = ReadFileBytes(SampleImage());
    const std::vector<std::uint8_t> bigEndian(sample.begin(), sample.end());
    std::vector<std::string> binaries = {SampleImage()};
    for (std::uint8_t f = 2; f <= 4; ++f)
        binaries.push_back(dir.Write("order" + std::to_string(f) + ".z64", InFormat(bigEndian, f)));
    // Only the magic word: too short for a header, and no zero byte.
    binaries.push_back(dir.Write("magic.n64", std::string("\x80\x37\x12\x40")));
    // Text lines, then a zero byte late in the first block.
    std::string lines;
    while (lines.size() < 60000)
        lines += "0x80000400,GameMain\r\n";
    binaries.push_back(dir.Write("lines.bin", lines + std::string("\0\x01\x02", 3)));
    const std::string cod = SampleSymbols();
    for (const std::string& file : binaries) {
        for (const std::vector<std::string>& args : {
                 std::vector<std::string>{"search", cod, file},
                 {"search", SampleImage(), file, "--format", "csv"},
                 {"search", SampleImage(), file, "--symbols-format", "cod"},
                 {"targets", cod, file},
                 {"convert", file},
                 {"convert", file, "--from", "nm", "--output", dir.File("out.cod")},
             }) {
            SCOPED_TRACE(file + " " + args[0] + " " + args.back());
            const tRunResult r = Cli(args);
            EXPECT_EQ(r.ExitCode, 1);
            EXPECT_EQ(r.Out, "");
            ASSERT_EQ(Lines(r.Err).size(), 1u) << r.Err.substr(0, 300);
            EXPECT_EQ(
                r.Err.rfind("callsite64-cli: Cannot read \"" + file + "\": it looks like a ", 0),
                0u)
                << r.Err;
            EXPECT_NE(r.Err.find("not a symbol file: are IMAGE and SYMBOLS swapped?"),
                      std::string::npos)
                << r.Err;
            EXPECT_FALSE(std::filesystem::exists(dir.File("out.cod")));
        }
    }
    EXPECT_NE(Cli({"search", cod, SampleImage()}).Err.find("looks like a ROM image"),
              std::string::npos);
    // A zero byte after the first block, Latin-1 bytes and an ELF file are not told by it.
    std::string late = lines;
    while (late.size() < 64 * 1024)
        late += "0x80000400,GameMain\r\n";
    for (const std::string& file :
         {dir.Write("late.cod", late + std::string("0x8\0,Zero\r\n", 11)),
          dir.Write("latin1.cod", "\x80\x37\x12,Name\r\n0x80000400,Gr\xFC\xDF\r\n"),
          SampleDir() + "/sample.elf"}) {
        SCOPED_TRACE(file);
        const tRunResult r = Cli({"search", SampleImage(), file});
        EXPECT_EQ(r.Err.find("swapped"), std::string::npos) << r.Err.substr(0, 300);
    }
}

TEST(Cli, ConvertToADashWritesStandardOutput) {
    TTempDir dir;
    const std::string map = SampleDir() + "/sample.map";
    const tRunResult plain = Cli({"convert", map, "--to", "pj64"});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    ASSERT_NE(plain.Out, "");
    // Run in a folder of its own, where a file named "-" would be made.
    const tRunResult dash =
        RunProgram({"sh", "-c", "cd \"$1\" && exec \"$2\" convert \"$3\" --to pj64 --output -",
                    "sh", dir.Path().string(), CALLSITE64_CLI, map});
    EXPECT_EQ(dash.ExitCode, 0) << dash.Err;
    EXPECT_EQ(dash.Out, plain.Out);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
    // A file named "-" is still written by another name for it.
    const tRunResult file =
        RunProgram({"sh", "-c", "cd \"$1\" && exec \"$2\" convert \"$3\" --to pj64 --output ./-",
                    "sh", dir.Path().string(), CALLSITE64_CLI, map});
    EXPECT_EQ(file.ExitCode, 0) << file.Err;
    EXPECT_EQ(file.Out, "");
    EXPECT_EQ(ReadFileBytes(dir.File("-")), plain.Out);
}

// The numbers of --segment and --min-calls are hexadecimal with 0x or decimal digits, as the help
// says; anything else is a usage error, not a number read some other way.
TEST(Cli, NumbersAreHexadecimalWithPrefixOrDecimalDigits) {
    const std::string image = SampleImage();
    const std::string nm = SampleDir() + "/sample.nm";
    // Loop's call at 0x1010 in a segment from 1000 (0x3E8) at 80000400 (0x04C4B590).
    const tRunResult decimal = Cli({"search", image, SampleSymbols(), "--format", "wide",
                                    "--symbol", "Loop", "--segment", "1000=80000400"});
    EXPECT_EQ(decimal.ExitCode, 0) << decimal.Err;
    EXPECT_EQ(decimal.Out, "Loop\t0x00001010\tJAL\t0x04C4C1B8\t\t0x000003E8\t1\n");
    const tRunResult hex = Cli({"search", image, SampleSymbols(), "--format", "wide", "--symbol",
                                "Loop", "--segment", "0x3E8=0x4c4b590:0X100000"});
    EXPECT_EQ(hex.Out, decimal.Out);

    // Counts: the same rule; the targets that three words or more call.
    const tRunResult three = Cli({"targets", image, nm, "--min-calls", "3"});
    EXPECT_EQ(three.ExitCode, 0) << three.Err;
    EXPECT_EQ(three.Out, "0x80000440\t3\t0\tReadCounter\n0x80000450\t3\t1\tWriteState\n"
                         "0x8000046C\t2\t1\tMix\n");
    EXPECT_EQ(Cli({"targets", image, nm, "--min-calls", "0x3"}).Out, three.Out);
    EXPECT_EQ(Cli({"targets", image, nm, "--min-calls", "03"}).Out, three.Out);
    EXPECT_EQ(Lines(Cli({"targets", image, nm, "--min-calls", "0"}).Out).size(), 6u);
    EXPECT_EQ(Cli({"targets", image, nm, "--min-calls", "18446744073709551615"}).Out, "");

    struct Case {
        std::string Option, Text;
    };
    const Case refused[] = {
        {"--segment", "0x1000=80000400x"},
        {"--segment", "1e3=0x80000400"},
        {"--segment", "+5=0x80000400"},
        {"--segment", " 5=0x80000400"},
        {"--segment", "5 =0x80000400"},
        {"--segment", "0x1000=0x80000400: 4"},
        {"--segment", "0x1000=-0x4"},
        {"--segment", "0x-10=0x80000400"},
        {"--min-calls", "-1"},
        {"--min-calls", "+1"},
        {"--min-calls", " 1"},
        {"--min-calls", "1e3"},
        {"--min-calls", "1.0"},
        {"--min-calls", "0x"},
        {"--min-calls", ""},
        {"--min-calls", "18446744073709551616"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.Option + " '" + c.Text + "'");
        const tRunResult r = Cli({"targets", image, nm, c.Option, c.Text});
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(c.Option + ": not "), std::string::npos) << r.Err;
    }
    // The help states the rule for each.
    const tRunResult help = Cli({"targets", "--help"});
    for (const char* option : {"--segment [NAME=]ROM=RAM[:SIZE]", "--min-calls N"}) {
        SCOPED_TRACE(option);
        const auto at = help.Out.find(option);
        ASSERT_NE(at, std::string::npos) << help.Out;
        const auto end = help.Out.find("\n  -", at + 1);
        EXPECT_NE(help.Out.substr(at, end - at).find("hexadecimal with 0x or decimal digits"),
                  std::string::npos)
            << help.Out.substr(at, end - at);
    }
}

} // namespace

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
    EXPECT_EQ(r.Err, "Invalid Symbol : bad line\nInvalid Symbol : 80000400,NoPrefix\n");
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

TEST(Cli, ImageShorterThanItsHeaderIsSearchedAsTheWindowDoes) {
    TTempDir dir;
    auto image = MakeImage("SHORT", 'E', 63);
    PutWord(image, 56, 0x0C000100);
    const std::string rom = dir.Write("short.z64", image);
    const std::string cod = dir.Write("s.cod", "0x80000400,Boot\r\n");
    const tRunResult search = Cli({"search", rom, cod});
    EXPECT_EQ(search.ExitCode, 0);
    EXPECT_EQ(search.Out, "Boot\t0x00000038\n");
    EXPECT_NE(search.Err.find("Read beyond end of file"), std::string::npos);
    const tRunResult info = Cli({"info", rom});
    EXPECT_EQ(info.ExitCode, 1);
    EXPECT_EQ(info.Out, "");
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
    const std::string cod = dir.Write("g.cod", std::string(lines, sizeof lines - 1));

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
    const tRunResult r = Cli({"search", SampleImage(), dir.Write("bad.cod", text)});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(Lines(r.Err).size(), 20000u);
    EXPECT_EQ(Lines(r.Err)[19999], "Invalid Symbol : bad line 19999");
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

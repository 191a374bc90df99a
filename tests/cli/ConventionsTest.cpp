// The command line's conventions: the usual short options, standard input and pipes as symbol
// files, several symbol files, addresses without a symbol file, and unknown options named.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "support/TestSupport.h"

namespace {

std::string Sample(const std::string& name) {
    return SampleDir() + "/" + name;
}

// The rows of Mix, the sample's function called three times.
const std::string MixRows = "Mix\t0x00001020\nMix\t0x00001098\nMix\t0x000010C8\n";

} // namespace

// Command lines that the rule of one convention makes give the same rows as the plain form.
TEST(Conventions, EachFormOfACommandGivesTheSameRows) {
    const std::string image = Sample("sample.z64");
    const tRunResult plain = Cli({"search", image, Sample("sample.cod"), "--format", "csv"});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
    };
    const Case cases[] = {
        {"-f", {"search", image, Sample("sample.cod"), "-f", "csv"}},
        {"the last --format wins",
         {"search", image, Sample("sample.cod"), "-f", "json", "-f", "csv"}},
        {"-s", {"search", "-s", Sample("sample.cod"), image, "-f", "csv"}},
        {"--symbols after the image",
         {"search", image, "--symbols", Sample("sample.cod"), "-f", "csv"}},
        {"-j 1", {"search", image, Sample("sample.cod"), "-f", "csv", "-j", "1"}},
        {"--threads 3", {"search", image, Sample("sample.cod"), "-f", "csv", "--threads", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const tRunResult r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, plain.Out);
    }
    const tRunResult version = Cli({"-V"});
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out.rfind("callsite64-cli ", 0), 0u) << version.Out;
}

// "-" is standard input, and a pipe or <(...) is read as a file is.
TEST(Conventions, StandardInputAndPipesAreSymbolFiles) {
    const std::string cli = CALLSITE64_CLI;
    const std::string image = Sample("sample.z64");
    for (const std::string& line :
         {"cat '" + Sample("sample.nm") + "' | '" + cli + "' search '" + image + "' - --symbol Mix",
          "'" + cli + "' search '" + image + "' <(cat '" + Sample("sample.map") + "') --symbol Mix",
          "cat '" + Sample("sample.cod") + "' | '" + cli + "' search -s - '" + image +
              "' --symbol Mix"}) {
        SCOPED_TRACE(line);
        const tRunResult r = RunProgram({"bash", "-c", line});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, MixRows);
    }
    // A pipe of invalid lines says so, as a file would.
    const tRunResult bad = RunProgram(
        {"bash", "-c", "printf 'garbage\\r\\n' | '" + cli + "' search '" + image + "' -"});
    EXPECT_EQ(bad.ExitCode, 0) << bad.Err;
    EXPECT_NE(bad.Err.find("Invalid Symbol : garbage"), std::string::npos) << bad.Err;
}

// Several symbol files: their rows merged in order; addresses without any.
TEST(Conventions, SeveralSymbolFilesAndAddresses) {
    const std::string image = Sample("sample.z64");
    TTempDir dir;
    const std::string mix = dir.Write("mix.cod", "0x8000046C,Mix\r\n");
    const std::string step = dir.Write("step.cod", "0x80000488,Step\r\n0x8000046C,MixAgain\r\n");
    const tRunResult both = Cli({"search", "-s", mix, "-s", step, image});
    ASSERT_EQ(both.ExitCode, 0) << both.Err;
    const tRunResult mixOnly = Cli({"search", image, mix});
    const tRunResult stepOnly = Cli({"search", image, step});
    // Rows by name: Mix's, then MixAgain's and Step's.
    EXPECT_EQ(both.Out, mixOnly.Out + stepOnly.Out);
    const tRunResult address = Cli({"search", image, "--address", "0x8000046C"});
    EXPECT_EQ(address.ExitCode, 0) << address.Err;
    EXPECT_EQ(address.Out, "func_8000046C\t0x00001020\nfunc_8000046C\t0x00001098\n"
                           "func_8000046C\t0x000010C8\n");
    // --symbol finds an address whatever its case and width.
    for (const char* text : {"0x8000046c", "0X8000046C", "0x8000046C"}) {
        SCOPED_TRACE(text);
        const tRunResult r = Cli({"search", image, Sample("sample.cod"), "--symbol", text});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, MixRows);
    }
}

// Wrong command lines: usage errors (exit 2) that say what is wrong.
TEST(Conventions, UsageErrorsSayWhatIsWrong) {
    const std::string image = Sample("sample.z64");
    struct Case {
        std::vector<std::string> Args;
        const char* Says;
    };
    const Case cases[] = {
        {{"search", image, Sample("sample.cod"), "--fromat", "csv"},
         "unknown option --fromat (did you mean --format?)"},
        {{"search", image, Sample("sample.cod"), "--zzzzzz"}, "unknown option --zzzzzz\n"},
        {{"search", image}, "a symbol file is needed"},
        {{"search", image, "--address", "0x8000046G"}, "not an address"},
        {{"search", image, Sample("sample.cod"), "-j", "0"}, "--threads: Value 0 not in range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        const tRunResult r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find(c.Says), std::string::npos) << r.Err;
    }
}

// Messages name the file and the line; --strict makes an invalid line fail the command; a file
// that gives no row is warned of.
TEST(Conventions, DiagnosticsHaveAPlace) {
    const std::string image = Sample("sample.z64");
    TTempDir dir;
    const std::string bad =
        dir.Write("bad.txt", "// splat\nMix = 0x8000046C; // type:func\nBad = zz;\n");
    const tRunResult r = Cli({"search", image, bad});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, MixRows);
    EXPECT_EQ(r.Err, "callsite64-cli: " + bad + ":3: Invalid Symbol : Bad = zz;\n");
    const tRunResult strict = Cli({"search", image, bad, "--strict"});
    EXPECT_EQ(strict.ExitCode, 1);
    EXPECT_EQ(strict.Out, "");
    EXPECT_NE(strict.Err.find(bad + ": 1 line is not a symbol (--strict)"), std::string::npos)
        << strict.Err;
    const tRunResult empty = Cli({"search", image, dir.Write("empty.cod", "")});
    EXPECT_EQ(empty.ExitCode, 0);
    EXPECT_EQ(empty.Err,
              "callsite64-cli: warning: " + dir.File("empty.cod") + " has no function rows\n");
}

// targets writes the targets that no symbol file names as a symbol file of their own, which the
// readers read back to those targets.
TEST(Conventions, UnnamedTargetsAsASymbolFile) {
    const std::string image = Sample("sample.z64");
    const tRunResult plain = Cli({"targets", image, "-f", "csv"});
    ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
    const std::size_t targets = Lines(plain.Out, "\r\n").size() - 1;
    TTempDir dir;
    for (const char* format : {"splat", "cod", "pj64"}) {
        SCOPED_TRACE(format);
        const tRunResult table = Cli({"targets", image, "-f", format});
        ASSERT_EQ(table.ExitCode, 0) << table.Err;
        EXPECT_NE(table.Out.find("func_8000046C"), std::string::npos) << table.Out;
        // Read back: every target is named now, each by its func_ row.
        const std::string file = dir.Write(std::string("t.") + format, table.Out);
        const tRunResult named = Cli({"targets", image, file, "-f", "csv"});
        EXPECT_EQ(named.Err, "");
        std::size_t funcs = 0;
        for (const std::string& line : Lines(named.Out, "\r\n"))
            funcs += line.find(",func_") != std::string::npos;
        EXPECT_EQ(funcs, targets);
        EXPECT_EQ(Cli({"targets", image, file, "-f", format}).Out, "");
    }
}

// Several images in one command: the last file is the symbol file (or -s names it), every row
// carries its image, and an image that fails is reported while the others are searched.
TEST(Conventions, SeveralImagesInOneCommand) {
    TTempDir dir;
    const std::string a = Sample("sample.z64");
    const std::string b = dir.Write("b.z64", ReadFileBytes(a));
    const std::string cod = Sample("sample.cod");
    const tRunResult text = Cli({"search", a, b, cod, "--symbol", "Mix"});
    EXPECT_EQ(text.ExitCode, 0) << text.Err;
    std::string expected;
    for (const std::string& image : {a, b})
        for (const char* offset : {"0x00001020", "0x00001098", "0x000010C8"})
            expected += image + ":Mix\t" + offset + "\n";
    EXPECT_EQ(text.Out, expected);
    EXPECT_EQ(Cli({"search", "-s", cod, a, b, "--symbol", "Mix"}).Out, expected);
    const tRunResult csv = Cli({"search", a, b, cod, "--symbol", "Mix", "-f", "csv"});
    const auto lines = Lines(csv.Out, "\r\n");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("image,function,offset,", 0), 0u);
    EXPECT_EQ(lines[4].rfind(b + ",Mix,0x00001020,JAL,", 0), 0u) << lines[4];
    // One image that cannot be read: the others' rows, its failure, exit 1.
    const std::string missing = dir.File("missing.z64");
    const tRunResult partial = Cli({"search", a, missing, b, cod, "--symbol", "Mix"});
    EXPECT_EQ(partial.ExitCode, 1);
    EXPECT_EQ(partial.Out, expected);
    EXPECT_NE(partial.Err.find(missing), std::string::npos) << partial.Err;
}

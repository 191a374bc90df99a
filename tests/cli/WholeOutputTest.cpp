// The program's standard output when a command fails part way (all of it or none of it), and
// its memory when a symbol file is full of invalid lines. Each runs the real program, under a
// real limit where a failure is wanted.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "search/CallWords.h"
#include "support/TestSupport.h"

namespace {

// An image of `calls` calls to 0x80001000 and then `lateCalls` calls to 0x80002000.
std::string CallingImage(const TTempDir& dir, std::size_t calls, std::size_t lateCalls) {
    auto image = MakeImage("CALLS", 'E', 0x1000 + 4 * (calls + lateCalls));
    for (std::size_t i = 0; i < calls + lateCalls; ++i)
        PutWord(image, 0x1000 + 4 * i,
                MakeCallWord(OpcodeJAL, i < calls ? 0x80001000 : 0x80002000));
    return dir.Write("calls.z64", image);
}

tRunResult RunTo(const std::vector<std::string>& args, tStdout to) {
    return RunProgram(args, tRunOptions{to});
}

// Processes that share one output file, as `xargs -P` into one redirection makes them, each
// write their rows whole: the file holds every row of each, none cut by another's.
TEST(WholeOutput, ProcessesSharingOneFileKeepTheirRowsWhole) {
    TTempDir dir;
    const std::string image = CallingImage(dir, 200000, 64);
    const std::string cod =
        dir.Write("calls.cod", "0x80001000,SomeFunction\r\n0x80002000,Late\r\n");
    const tRunResult one = Cli({"search", image, cod, "--format", "csv"});
    ASSERT_EQ(one.ExitCode, 0) << one.Err;
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
        for (const std::string& line : Lines(one.Out))
            expected.push_back(line);
    const tRunResult four =
        RunTo({"/bin/sh", "-c",
               "for i in 1 2 3 4; do \"$0\" search \"$1\" \"$2\" --format csv & "
               "done; wait",
               CALLSITE64_CLI, image, cod},
              tStdout::File);
    ASSERT_EQ(four.ExitCode, 0) << four.Err;
    std::vector<std::string> got = Lines(four.Out);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == expected) << got.size() << " lines against " << expected.size();
}

// The rows are formatted after the first have been written: a failure then leaves no part of
// them, into a file (cut back) or into a pipe (given nothing).
TEST(WholeOutput, AFailureAfterTheFirstRowsLeavesNoneOfThem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime does not start under a limit of address space";
#endif
    TTempDir dir;
    const std::string image = CallingImage(dir, 100000, 64);
    // 100,000 short rows (1.3 MB), then 64 rows of a name of 4 MiB: formatted 64 at a time, they
    // need 256 MiB at once, past the limit, while all else fits well within it.
    const std::string cod = dir.Write("calls.cod", "0x80001000,A\r\n0x80002000," +
                                                       std::string(std::size_t{4} << 20, 'Z'));
    const std::string small = dir.Write("small.cod", "0x80001000,A\r\n");
    struct tCase {
        const char* Name;
        std::vector<std::string> Limit; // the failure: the file's size, or memory
        std::string Symbols;
        tStdout To;
        const char* Message;
    };
    const tCase cases[] = {
        {"a file past its size limit",
         {"prlimit", "--fsize=65536"},
         small,
         tStdout::File,
         "cannot write the output: File too large"},
        {"a pipe, memory running out", {"prlimit", "--as=268435456"}, cod, tStdout::Pipe, ""},
        {"a file, memory running out", {"prlimit", "--as=268435456"}, cod, tStdout::File, ""},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Limit;
        args.insert(args.end(), {CALLSITE64_CLI, "search", "-j", "1", image, c.Symbols});
        const tRunResult r = RunTo(args, c.To);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(r.Out.size(), 0u);
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    }
    // Without the limit the short rows are all there.
    const tRunResult whole = Cli({"search", "-j", "1", image, small});
    EXPECT_EQ(whole.ExitCode, 0);
    EXPECT_EQ(Lines(whole.Out).size(), 100000u);
}

// Output held for a pipe goes on in a temporary file past HeldInMemory, and comes out byte for
// byte as a file is given it; with no temporary file to be had, the command fails before any of
// it is written (a file, written as it comes, needs none).
TEST(WholeOutput, HeldOutputComesOutWholeOrFailsBeforeAByte) {
    TTempDir dir;
    const std::string image = CallingImage(dir, 100000, 0);
    // Rows of some 220 bytes: 22 MB, past the 16 MiB kept in memory.
    const std::string cod = dir.Write("long.cod", "0x80001000," + std::string(200, 'L') + "\r\n");
    const std::vector<std::string> search = {CALLSITE64_CLI, "search", image, cod};
    const tRunResult file = RunTo(search, tStdout::File);
    ASSERT_EQ(file.ExitCode, 0) << file.Err;
    ASSERT_GT(file.Out.size(), std::size_t{20} << 20);
    const tRunResult pipe = RunTo(search, tStdout::Pipe);
    EXPECT_EQ(pipe.ExitCode, 0) << pipe.Err;
    EXPECT_TRUE(pipe.Out == file.Out);

    std::vector<std::string> noTemp = {"env", "TMPDIR=" + dir.File("none")};
    noTemp.insert(noTemp.end(), search.begin(), search.end());
    const tRunResult failed = RunTo(noTemp, tStdout::Pipe);
    EXPECT_EQ(failed.ExitCode, 1);
    EXPECT_EQ(failed.Out.size(), 0u);
    EXPECT_EQ(failed.Err, "callsite64-cli: cannot write the output: cannot hold it in a temporary "
                          "file in " +
                              dir.File("none") + ": No such file or directory\n");
    const tRunResult direct = RunTo(noTemp, tStdout::File);
    EXPECT_EQ(direct.ExitCode, 0) << direct.Err;
    EXPECT_TRUE(direct.Out == file.Out);
}

// A symbol file of nothing but `count` empty lines after one row.
std::string EmptyLines(const TTempDir& dir, std::size_t count) {
    std::string lines = "0x80001000,A\r\n";
    for (std::size_t i = 0; i < count; ++i)
        lines += "\r\n";
    return dir.Write("empty" + std::to_string(count) + ".cod", lines);
}

// Invalid lines are told in their order as they are read once the image has loaded; search
// tells them as convert, which reads the file alone, does. An image that cannot be loaded still
// comes first, and alone, however many lines wait.
TEST(WholeOutput, InvalidLinesAreToldAsConvertTellsThem) {
    TTempDir dir;
    const std::string image = CallingImage(dir, 10, 0);
    const std::string cod = EmptyLines(dir, 200000); // 10 MB of messages
    const tRunResult convert = Cli({"convert", cod});
    ASSERT_EQ(convert.ExitCode, 0);
    const std::vector<std::string> told = Lines(convert.Err);
    ASSERT_EQ(told.size(), 200000u);
    EXPECT_EQ(told.back(), "callsite64-cli: " + cod + ":200001: Invalid Symbol : ");
    for (const char* command : {"search", "targets"}) {
        SCOPED_TRACE(command);
        const tRunResult r = Cli({command, image, cod});
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_TRUE(r.Err == convert.Err);
    }
    const tRunResult missing = Cli({"search", dir.File("missing.z64"), cod});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_EQ(missing.Err, "callsite64-cli: Cannot open \"" + dir.File("missing.z64") +
                               "\": No such file or directory\n");
}

// Millions of invalid lines cost search no memory of their own: it stays near convert.
TEST(WholeOutput, InvalidLinesCostNoMemoryOfTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's peak is the sanitizer's memory";
#endif
    TTempDir dir;
    const std::string image = CallingImage(dir, 10, 0);
    const std::string cod = EmptyLines(dir, 2000000);
    // Kept, the lines took some 80 bytes each: 160 MB.
    const long searchKiB = PeakKiBOf({CALLSITE64_CLI, "search", image, cod});
    const long convertKiB = PeakKiBOf({CALLSITE64_CLI, "convert", cod});
    ASSERT_GT(convertKiB, 0);
    EXPECT_LT(searchKiB, convertKiB + 64 * 1024)
        << searchKiB << " KiB against " << convertKiB << " KiB";
}

} // namespace

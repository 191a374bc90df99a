// The command-line program under resource limits: no more processes (threads) allowed, or a
// small address space. It falls back to fewer threads, and what still fails says what ran out.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "search/CallWords.h"
#include "support/TestSupport.h"

namespace {

// A sanitizer's runtime reserves terabytes of address space and starts threads of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif

struct tLimitedRun {
    int ExitCode = -1;
    std::string Out, Err;
};

// Runs the program with `resource` limited to `limit` in the child. The limit on processes does
// not bind root, so as root the child first becomes the user nobody.
tLimitedRun RunLimited(const TTempDir& dir, std::vector<std::string> args, int resource,
                       rlim_t limit) {
    args.insert(args.begin(), CALLSITE64_CLI);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.File("limited.out"), err = dir.File("limited.err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
            ::_exit(126);
        if (resource == RLIMIT_NPROC && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        const rlimit bound{limit, limit};
        if (::setrlimit(resource, &bound) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFileBytes(out),
            ReadFileBytes(err)};
}

// A 128 MiB big-endian image, sparse but for its header (entry point 0x80000400) and a few
// calls spread over it, so that a search would share it out among many threads; and its symbol
// file. Readable by every user.
struct tLargeImage {
    TTempDir Dir;
    std::string Image, Symbols;
    tLargeImage() {
        std::filesystem::permissions(Dir.Path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
        Image = Dir.File("large.z64");
        std::ofstream image(Image, std::ios::binary);
        const auto put = [&](std::uint64_t at, std::uint32_t word) {
            const char bytes[] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                                  static_cast<char>(word >> 8), static_cast<char>(word)};
            image.seekp(static_cast<std::streamoff>(at));
            image.write(bytes, 4);
        };
        put(0, 0x80371240);
        put(8, 0x80000400);
        for (std::uint64_t at = 0x1000; at < (128u << 20); at += 0x7FFF00)
            put(at,
                MakeCallWord(at & 0x100 ? OpcodeJAL : OpcodeJ, 0x80000400 + ((at >> 4) & 0xF0)));
        put((128u << 20) - 4, 0);
        image.close();
        std::string cod;
        for (std::uint32_t k = 0; k < 0x100; k += 0x10) {
            char line[32];
            std::snprintf(line, sizeof line, "0x%08X,func_%u\r\n", 0x80000400 + k, k);
            cod += line;
        }
        Symbols = Dir.Write("large.cod", cod);
    }
};

TEST(Limits, NoThreadAllowedLeavesAllTheWorkToTheOneThread) {
    if (Sanitized)
        GTEST_SKIP() << "a sanitizer's runtime starts threads of its own";
    const tLargeImage large;
    for (const char* command : {"search", "targets"}) {
        const tRunResult alone = Cli({command, "-j", "1", large.Image, large.Symbols});
        ASSERT_EQ(alone.ExitCode, 0) << alone.Err;
        ASSERT_NE(alone.Out, "");
        const tLimitedRun limited = RunLimited(
            large.Dir, {command, "-f", "text", large.Image, large.Symbols}, RLIMIT_NPROC, 1);
        EXPECT_EQ(limited.ExitCode, 0) << command << ": " << limited.Err;
        EXPECT_EQ(limited.Err, "") << command;
        EXPECT_EQ(limited.Out, alone.Out) << command;
    }
}

TEST(Limits, SmallAddressSpaceTakesFewerThreads) {
    if (Sanitized)
        GTEST_SKIP() << "a sanitizer's runtime reserves terabytes of address space";
    const tLargeImage large;
    const tRunResult alone = Cli({"search", "-j", "1", large.Image, large.Symbols});
    ASSERT_EQ(alone.ExitCode, 0) << alone.Err;
    // Sixteen threads' stacks and heaps alone would take over a gigabyte of address space.
    for (const char* threads : {"16", "auto"}) {
        std::vector<std::string> args = {"search", large.Image, large.Symbols};
        if (std::strcmp(threads, "auto") != 0)
            args.insert(args.end(), {"-j", threads});
        const tLimitedRun limited = RunLimited(large.Dir, args, RLIMIT_AS, 100u << 20);
        EXPECT_EQ(limited.ExitCode, 0) << threads << ": " << limited.Err;
        EXPECT_EQ(limited.Out, alone.Out) << threads;
    }
}

TEST(Limits, RunningOutOfMemorySaysSoWithTheCommandAndItsFiles) {
    if (Sanitized)
        GTEST_SKIP() << "a sanitizer's runtime reserves terabytes of address space";
    const tLargeImage large;
    const tRunResult alone = Cli({"search", large.Image, large.Symbols});
    ASSERT_EQ(alone.ExitCode, 0) << alone.Err;
    // From room enough down to too little for the program to start: each run either succeeds
    // with every row, or says that memory ran out, in which command and on which files.
    const std::string message =
        "callsite64-cli: search " + large.Image + " " + large.Symbols + ": out of memory\n";
    int outOfMemory = 0;
    for (rlim_t megabytes = 40; megabytes >= 4; megabytes -= 2) {
        const tLimitedRun limited = RunLimited(large.Dir, {"search", large.Image, large.Symbols},
                                               RLIMIT_AS, megabytes << 20);
        EXPECT_EQ(limited.Err.find("bad_alloc"), std::string::npos) << limited.Err;
        if (limited.ExitCode == 0) {
            EXPECT_EQ(limited.Out, alone.Out) << megabytes << " MB";
        } else if (limited.Err == message) {
            EXPECT_EQ(limited.ExitCode, 1);
            ++outOfMemory;
        } else {
            // Too little even to load the program's libraries.
            EXPECT_EQ(limited.ExitCode, 127) << megabytes << " MB: " << limited.Err;
            EXPECT_NE(limited.Err.find("error while loading shared libraries"), std::string::npos)
                << limited.Err;
        }
    }
    EXPECT_GT(outOfMemory, 0);
}

} // namespace

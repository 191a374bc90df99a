/*
 * Runs external programs for the tests and turns what they print into values to compare with.
 * RunProgram redirects the child's descriptors to files in a temporary folder or to a pipe,
 * collects output and counters, then reaps the child. PeakKiBOf measures memory alone, through a
 * fork. The two Sample functions run binutils through RunProgram and parse the listings; the map
 * made from nm is what the objdump reader needs to put names to jump targets.
 */
#include "support/Programs.h"

#include <cstdio>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

extern char** environ;

tRunResult RunProgram(const std::vector<std::string>& argv) {
    return RunProgram(argv, tRunOptions{});
}

// `argv` must hold at least the program's name, since args[0] is what gets started. If the pipe or
// the spawn fails, the result keeps its defaults, ExitCode -1 among them.
tRunResult RunProgram(const std::vector<std::string>& argv, const tRunOptions& options) {
    TTempDir dir;
    const std::string outPath = dir.File("out"), errPath = dir.File("err");
    // Close-on-exec keeps the pipe's own two descriptors out of the program; the copy that dup2
    // makes on descriptor 1 lacks the flag and stays open.
    int pipeEnds[2] = {-1, -1};
    if (options.Stdout == tStdout::Pipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.Stdout == tStdout::Closed)
        posix_spawn_file_actions_addclose(&actions, 1);
    else if (options.Stdout == tStdout::Pipe)
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    else
        posix_spawn_file_actions_addopen(
            &actions, 1, options.Stdout == tStdout::DevFull ? "/dev/full" : outPath.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    tRunResult result;
    const bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    // This process must close its write end first: while that is open, read waits for more instead
    // of returning 0 when the child ends. Reading to the end before waiting also keeps the child
    // from blocking on a full pipe.
    if (options.Stdout == tStdout::Pipe) {
        ::close(pipeEnds[1]);
        char block[1 << 16];
        for (ssize_t n; spawned && (n = ::read(pipeEnds[0], block, sizeof block)) != 0;) {
            if (n > 0)
                result.Out.append(block, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        ::close(pipeEnds[0]);
    }
    if (spawned) {
        // Left unreaped for a moment, so that its count of write calls can still be read.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        // The file holds pairs such as `syscw: 12` and is gone once the child is reaped, so it is
        // read before wait4.
        std::istringstream io(ReadFileBytes("/proc/" + std::to_string(pid) + "/io"));
        for (std::string key; io >> key;) {
            std::uint64_t value = 0;
            io >> value;
            if (key == "syscw:")
                result.WriteCalls = value;
            if (key == "rchar:")
                result.ReadBytes = value;
        }
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        result.PeakKilobytes = static_cast<std::uint64_t>(usage.ru_maxrss);
        // A program killed by a signal gets the code a shell would give: signal 9 becomes 128 + 9
        // = 137.
        result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (options.Stdout == tStdout::File)
            result.Out = ReadFileBytes(outPath);
        result.Err = ReadFileBytes(errPath);
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

long PeakKiBOf(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A fork, not posix_spawn: a child that shares this process's memory until it starts the
    // program would report this process's peak of all time.
    const pid_t pid = ::fork();
    // _exit leaves the output buffers copied from the parent unflushed; its 127 tells the parent
    // that the program did not start.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // A program that itself exits with 127 gives -1 too, as does one ended by a signal; other exit
    // codes still yield a figure.
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 127)
        return -1;
    return usage.ru_maxrss;
}

std::map<std::uint32_t, std::string> SampleFunctionsFromNm() {
    std::map<std::uint32_t, std::string> out;
    std::istringstream lines(
        RunProgram({"mips-linux-gnu-nm", "--defined-only", SampleDir() + "/sample.elf"}).Out);
    std::string address, type, name;
    // T marks a global and t a local symbol of the code section. If two share an address, the name
    // on the later line stays.
    while (lines >> address >> type >> name) {
        if (type == "T" || type == "t")
            out[static_cast<std::uint32_t>(std::stoull(address, nullptr, 16))] = name;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>>
SampleCallSitesFromObjdump(const std::map<std::uint32_t, std::string>& functions) {
    const std::string listing = RunProgram({"mips-linux-gnu-objdump", "-D", "-b", "binary", "-m",
                                            "mips:4300", "-EB", SampleDir() + "/sample.z64"})
                                    .Out;
    // "    1008:	0c000110 	jal	0x440"
    const std::regex line(R"(^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(j|jal)\s+0x([0-9a-f]+)\s*$)");
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        const auto offset = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
        const auto target = static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16));
        // The listing's addresses are file offsets, so its targets lack the top four bits.
        for (const auto& [address, name] : functions) {
            // A function at 0x80000440 masks to 0x00000440 and so matches `jal 0x440`. Functions
            // whose addresses agree in these 28 bits each get a row for the call.
            if ((address & 0x0FFFFFFF) == target) {
                char offsetText[16];
                std::snprintf(offsetText, sizeof offsetText, "0x%08X", offset);
                out.emplace_back(name, offsetText);
            }
        }
    }
    return out;
}

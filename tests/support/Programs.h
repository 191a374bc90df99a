#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// What a program printed and how it ended.
struct tRunResult {
    std::string Out;
    std::string Err;
    int ExitCode = -1;
    std::uint64_t WriteCalls = 0;    // write system calls the program made
    std::uint64_t ReadBytes = 0;     // bytes its read system calls returned
    std::uint64_t PeakKilobytes = 0; // the most memory it held resident
};

// Where a program's standard output goes: to a file the result reads back, to /dev/full (every
// write fails with "No space left on device"), nowhere (the descriptor closed), or into a pipe
// the result reads as the program writes.
enum class tStdout { File, DevFull, Closed, Pipe };
struct tRunOptions {
    tStdout Stdout = tStdout::File;
};

// Runs a program with its arguments (no shell reads them) and collects its output.
tRunResult RunProgram(const std::vector<std::string>& argv);
tRunResult RunProgram(const std::vector<std::string>& argv, const tRunOptions& options);

// The largest resident set of a program run with its output thrown away (ru_maxrss, in KiB).
// Linux counts in it the memory that the process had when it started the program: the program
// is started from a fork of this process, which holds then what this process holds; so the
// figure is the program's as long as this process holds little.
long PeakKiBOf(const std::vector<std::string>& argv);

// The functions of the sample, from its ELF file by binutils' nm: address -> name.
std::map<std::uint32_t, std::string> SampleFunctionsFromNm();

// The call sites of those functions that binutils' objdump finds in the sample image, as
// (name, offset text), in file order.
std::vector<std::pair<std::string, std::string>>
SampleCallSitesFromObjdump(const std::map<std::uint32_t, std::string>& functions);

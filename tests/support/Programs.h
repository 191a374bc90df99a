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
// write fails with "No space left on device"), or nowhere (the descriptor closed).
enum class tStdout { File, DevFull, Closed };
struct tRunOptions {
    tStdout Stdout = tStdout::File;
};

// Runs a program with its arguments (no shell reads them) and collects its output.
tRunResult RunProgram(const std::vector<std::string>& argv);
tRunResult RunProgram(const std::vector<std::string>& argv, const tRunOptions& options);

// The functions of the sample, from its ELF file by binutils' nm: address -> name.
std::map<std::uint32_t, std::string> SampleFunctionsFromNm();

// The call sites of those functions that binutils' objdump finds in the sample image, as
// (name, offset text), in file order.
std::vector<std::pair<std::string, std::string>>
SampleCallSitesFromObjdump(const std::map<std::uint32_t, std::string>& functions);

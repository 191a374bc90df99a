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
};

// Runs a program with its arguments (no shell reads them) and collects its output.
tRunResult RunProgram(const std::vector<std::string>& argv);

// The functions of the sample, from its ELF file by binutils' nm: address -> name.
std::map<std::uint32_t, std::string> SampleFunctionsFromNm();

// The call sites of those functions that binutils' objdump finds in the sample image, as
// (name, offset text), in file order.
std::vector<std::pair<std::string, std::string>>
SampleCallSitesFromObjdump(const std::map<std::uint32_t, std::string>& functions);

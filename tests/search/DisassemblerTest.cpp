// The search against an independent disassembler: binutils' objdump lists the J and JAL
// instructions of the sample image, nm names its functions, and the call sites must agree.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "search/AppState.h"
#include "support/TestSupport.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

std::string Run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    return out;
}

// The functions of the sample, from its ELF file: address -> name.
std::map<std::uint32_t, std::string> FunctionsFromNm() {
    std::map<std::uint32_t, std::string> out;
    std::istringstream lines(
        Run("mips-linux-gnu-nm --defined-only '" + SampleDir() + "/sample.elf'"));
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        if (type == "T" || type == "t")
            out[static_cast<std::uint32_t>(std::stoull(address, nullptr, 16))] = name;
    }
    return out;
}

// The call sites that objdump finds in the raw image: (name, offset text).
tPairs CallSitesFromObjdump(const std::map<std::uint32_t, std::string>& functions) {
    const std::string listing = Run("mips-linux-gnu-objdump -D -b binary -m mips:4300 -EB '" +
                                    SampleDir() + "/sample.z64'");
    // "    1008:	0c000110 	jal	0x440"
    const std::regex line(R"(^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(j|jal)\s+0x([0-9a-f]+)\s*$)");
    tPairs out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        const auto offset = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
        const auto target = static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16));
        // The listing's addresses are file offsets, so the targets lack the address's top bits.
        for (const auto& [address, name] : functions) {
            if ((address & 0x0FFFFFFF) == target) {
                char offsetText[16];
                std::snprintf(offsetText, sizeof offsetText, "0x%08X", offset);
                out.emplace_back(name, offsetText);
            }
        }
    }
    return out;
}

TEST(Disassembler, SearchFindsTheCallSitesObjdumpFindsInEveryByteOrder) {
    const auto functions = FunctionsFromNm();
    ASSERT_GE(functions.size(), 5u) << "is binutils-mips-linux-gnu installed?";
    tPairs expected = CallSitesFromObjdump(functions);
    ASSERT_GE(expected.size(), 10u);
    std::sort(expected.begin(), expected.end());

    const std::string image = ReadFileBytes(SampleDir() + "/sample.z64");
    const std::vector<std::uint8_t> bytes(image.begin(), image.end());
    TTempDir dir;
    for (std::uint8_t format = 1; format <= 4; ++format) {
        SCOPED_TRACE(static_cast<int>(format));
        TAppState state;
        state.LoadRom(dir.Write("sample" + std::to_string(format), InFormat(bytes, format)));
        EXPECT_EQ(state.RomInfo.Format, format);
        EXPECT_EQ(state.Status.Name, "CALLSITE SAMPLE     ");
        TRecordingMessenger messenger;
        state.ReadSymbolFile(SampleDir() + "/sample.cod", messenger);
        EXPECT_TRUE(messenger.Messages.empty());
        ASSERT_EQ(state.SymbolTable.Count(), functions.size());
        state.SearchAll();
        tPairs found = RowPairs(state.Results);
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }))
            << "the names here are plain ASCII words, so ICU order is byte order";
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
    }
}

} // namespace

// The search against an independent disassembler: binutils' objdump lists the J and JAL
// instructions of the sample image, nm names its functions, and the call sites must agree.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "support/Programs.h"
#include "support/TestSupport.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

TEST(Disassembler, SearchFindsTheCallSitesObjdumpFindsInEveryByteOrder) {
    const auto functions = SampleFunctionsFromNm();
    ASSERT_GE(functions.size(), 5u) << "is binutils-mips-linux-gnu installed?";
    tPairs expected = SampleCallSitesFromObjdump(functions);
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
        // Each name begins with a capital letter of its own, so here the list's collation order
        // is their byte order (not so in general: ICU puts "a" before "A" and "b" before "C").
        EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
    }
}

} // namespace

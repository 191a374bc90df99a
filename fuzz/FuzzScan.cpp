// Image bytes in, searched for a few fixed symbols: the results must be exactly those of comparing
// every aligned word, in the image's byte order, with the J and JAL words of every symbol.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/AppState.h"
#include "fuzz/FuzzSupport.h"
#include "io/Errors.h"
#include "search/ReferenceScan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = FuzzFile("image.rom", data, size);
    TAppState state;
    try {
        state.LoadRom(path);
    } catch (const TFileError&) {
        FUZZ_CHECK(size < 64);
    }
    if (size < 4) {
        FUZZ_CHECK(state.RomInfo.FileName.empty());
        return 0;
    }
    FUZZ_CHECK(state.RomInfo.Format >= 1 && state.RomInfo.Format <= 4);
    state.SymbolTable.Append({{"0x80000400", "Boot"},
                              {"0x80000400", "BootAlias"},
                              {"0x80246000", "InitGame"},
                              {"$80001000", "Idle"},
                              {"0x00000000", "Zero"},
                              {"0xFFFFFFFC", "Top"}});
    const auto matches = state.SearchAll();
    FUZZ_CHECK(matches.size() == state.Results.Count());

    // The same matches, in the same order, as comparing every word with every symbol's words.
    FUZZ_CHECK(matches == ReferenceScan(data, size, state.RomInfo.Format, state.Symbols));
    for (std::size_t i = 0; i < state.Results.Count(); ++i)
        FUZZ_CHECK(state.Results[i].Detail.size() == 10);
    return 0;
}

// Symbols and image bytes in: the first byte tells how many symbols (0 to 7) the input begins
// with, four bytes of address each; the rest is the image, searched for them and a few fixed
// ones. The results must be exactly those of comparing every aligned word, in the image's byte
// order, with the J and JAL words of every symbol.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/AppState.h"
#include "fuzz/FuzzSupport.h"
#include "io/Errors.h"
#include "reference/ReferenceScan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<tRow> symbols;
    if (size > 0) {
        const std::size_t count = std::min<std::size_t>(data[0] % 8, (size - 1) / 4);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* a = data + 1 + 4 * i;
            char text[16];
            std::snprintf(text, sizeof text, "0x%02X%02X%02X%02X", a[0], a[1], a[2], a[3]);
            symbols.push_back({text, "s" + std::to_string(i % 3)}); // names shared, too
        }
        data += 1 + 4 * count;
        size -= 1 + 4 * count;
    }
    const TFuzzFile file("image.rom", data, size);
    const std::string& path = file.Path();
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
    symbols.insert(symbols.end(), {{"0x80000400", "Boot"},
                                   {"0x80000400", "BootAlias"},
                                   {"$80001000", "Idle"},
                                   {"0xFFFFFFFC", "Top"}});
    AppendRows(state.SymbolTable, symbols);
    const auto matches = state.SearchAll();
    FUZZ_CHECK(matches.size() == state.Results.Count());

    // The same matches, in the same order, as comparing every word with every symbol's words.
    FUZZ_CHECK(matches == ReferenceScan(data, size, state.RomInfo.Format, state.Symbols));
    for (std::size_t i = 0; i < state.Results.Count(); ++i)
        FUZZ_CHECK(state.Results[i].Detail.size() == 10);
    return 0;
}

// Image bytes in, searched for a few fixed symbols: every result must be an aligned offset inside
// the file whose word, in the image's byte order, is the J or JAL word of its symbol.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/AppState.h"
#include "fuzz/FuzzSupport.h"
#include "io/Errors.h"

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
    AppendRows(state.SymbolTable, {{"0x80000400", "Boot"},
                                   {"0x80000400", "BootAlias"},
                                   {"0x80246000", "InitGame"},
                                   {"$80001000", "Idle"},
                                   {"0x00000000", "Zero"},
                                   {"0xFFFFFFFC", "Top"}});
    const auto matches = state.SearchAll();
    FUZZ_CHECK(matches.size() == state.Results.Count());

    std::vector<std::uint8_t> converted(data, data + size);
    ByteSwap(converted.data(), size, state.RomInfo.Format);
    std::size_t expected = 0;
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        std::uint32_t w = (std::uint32_t{converted[at]} << 24) | (converted[at + 1] << 16) |
                          (converted[at + 2] << 8) | converted[at + 3];
        for (const tSymbol& s : state.Symbols)
            expected += (w == s.JWord) + (w == s.JALWord);
    }
    FUZZ_CHECK(matches.size() == expected);
    for (const tCallMatch& m : matches) {
        FUZZ_CHECK(m.Offset() % 4 == 0 && m.Offset() + 4 <= size);
        const std::uint8_t* p = converted.data() + m.Offset();
        const std::uint32_t w = (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        const tSymbol& s = state.Symbols[m.Symbol()];
        FUZZ_CHECK(w == (m.Kind() == tCallKind::J ? s.JWord : s.JALWord));
    }
    for (std::size_t i = 0; i < state.Results.Count(); ++i)
        FUZZ_CHECK(state.Results[i].Detail.size() == 10);
    return 0;
}

// Any bytes in each symbol format: every message is an "Invalid Symbol : " line of the input,
// every row has a canonical offset text (a .cod row as the .cod file reader makes it), the
// writers' output reads back to the rows they were given, and detection never fails and tells
// the format of a file from its first block as it tells it from the text.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "io/Errors.h"
#include "io/InputFile.h"
#include "symbols/SymbolFormats.h"

namespace {

class TRecordingMessenger : public TMessenger {
public:
    std::vector<std::string> Lines;
    void ShowMessage(const std::string& text) override { Lines.push_back(text); }
};

bool IsOffsetText(const std::string& t) {
    if (t.size() != 10 || t[0] != '0' || t[1] != 'x')
        return false;
    return std::all_of(t.begin() + 2, t.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

struct tRead {
    std::vector<tRow> Rows; // in table order
    std::vector<tMapSegment> Segments;
    std::vector<std::string> Messages;
};

// The bytes as a file in `format`, read into a table.
tRead Read(std::string_view text, tSymbolFormat format) {
    const TFuzzFile file("formats.txt", reinterpret_cast<const std::uint8_t*>(text.data()),
                         text.size());
    TSortedRowList table;
    TRecordingMessenger messages;
    tRead out;
    out.Segments = ReadFormattedSymbolFile(file.Path(), format, table, messages).Segments;
    for (std::size_t i = 0; i < table.Count(); ++i)
        out.Rows.push_back({table[i].Caption, table[i].Detail});
    out.Messages = std::move(messages.Lines);
    return out;
}

void CheckWriter(tSymbolFormat format, const std::vector<tRow>& rows) {
    std::vector<tNamedAddress> symbols;
    for (const tRow& r : rows)
        symbols.push_back(
            {static_cast<std::uint32_t>(std::stoul(r.Caption.substr(2), nullptr, 16)), r.Detail});
    std::string text;
    try {
        text = format == tSymbolFormat::Pj64 ? FormatPj64Symbols(symbols)
                                             : FormatSplatSymbols(symbols);
    } catch (const TCommandError&) {
        return;
    }
    const tRead back = Read(text, format);
    FUZZ_CHECK(back.Messages.empty());
    FUZZ_CHECK(back.Rows.size() == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(back.Rows[i].Caption == rows[i].Caption);
        FUZZ_CHECK(back.Rows[i].Detail == rows[i].Detail);
    }
    // A Project64 name may hold "= VALUE;", which gives its line the shape of a splat line; a
    // splat line begins with its name, which may begin with an ELF file's magic.
    if (!rows.empty() &&
        !(format == tSymbolFormat::Pj64 && rows[0].Detail.find('=') != std::string::npos) &&
        !(format == tSymbolFormat::Splat && rows[0].Detail.starts_with("\177ELF")))
        FUZZ_CHECK(DetectSymbolFormat(text) == format);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        // The format told from the text is the one the file's first block tells.
        const TFuzzFile file("detect.txt", data, size);
        TInputFile input(file.Path());
        FUZZ_CHECK(DetectSymbolFormat(text) == DetectSymbolFormat(input));
    }
    for (tSymbolFormat format : {tSymbolFormat::Cod, tSymbolFormat::Pj64, tSymbolFormat::Splat,
                                 tSymbolFormat::Nm, tSymbolFormat::Map}) {
        const tRead read = Read(text, format);
        for (const std::string& m : read.Messages) {
            FUZZ_CHECK(m.rfind(InvalidSymbolPrefix, 0) == 0);
            const std::string line = m.substr(InvalidSymbolPrefix.size());
            FUZZ_CHECK(line.find_first_of(std::string("\r\n\x1A", 3)) == std::string::npos);
            FUZZ_CHECK(text.find(line) != std::string_view::npos);
        }
        if (format != tSymbolFormat::Map)
            FUZZ_CHECK(read.Segments.empty());
        if (format == tSymbolFormat::Cod)
            continue;
        for (const tRow& r : read.Rows)
            FUZZ_CHECK(IsOffsetText(r.Caption));
        CheckWriter(tSymbolFormat::Pj64, read.Rows);
        CheckWriter(tSymbolFormat::Splat, read.Rows);
    }
    return 0;
}

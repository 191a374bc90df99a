// Any bytes in each symbol format: every message is an "Invalid Symbol : " line of the input,
// every row has a canonical offset text (a .cod row as the .cod file reader makes it), the
// writers' output reads back to the rows they were given, and detection never fails and tells
// the format that the file reader's line by line detection tells.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "io/Errors.h"
#include "symbols/SymbolFormats.h"
#include "symbols/SymbolLines.h"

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

std::vector<std::pair<std::string, std::string>> Sorted(std::vector<tRow> rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (tRow& r : rows)
        out.emplace_back(std::move(r.Caption), std::move(r.Detail));
    std::sort(out.begin(), out.end());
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
    TRecordingMessenger messages;
    const tFormattedSymbols back = ReadFormattedSymbols(text, format, messages);
    FUZZ_CHECK(messages.Lines.empty());
    FUZZ_CHECK(back.Rows.size() == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(back.Rows[i].Caption == rows[i].Caption);
        FUZZ_CHECK(back.Rows[i].Detail == rows[i].Detail);
    }
    // A Project64 name may hold "= VALUE;", which gives its line the shape of a splat line.
    if (!rows.empty() &&
        !(format == tSymbolFormat::Pj64 && rows[0].Detail.find('=') != std::string::npos))
        FUZZ_CHECK(DetectSymbolFormat(text) == format);
}

// Each line read the quick way gives what it gives read in full.
void CheckQuickLines(std::string_view text) {
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end =
            std::min(text.find_first_of(std::string_view("\r\n\x1A", 3), at), text.size());
        const std::string padded =
            std::string(text.substr(at, end - at)) + std::string(SymbolLinePadding, '\0');
        const std::string_view line(padded.data(), end - at);
        for (tSymbolFormat format : {tSymbolFormat::Pj64, tSymbolFormat::Splat, tSymbolFormat::Nm})
            FUZZ_CHECK(ParseSymbolLine(format, line) == ParseSymbolLineInFull(format, line));
        at = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        // The format told from the text at once is the one a reading of the file line by line
        // tells.
        const TFuzzFile file("detect.txt", data, size);
        TRecordingMessenger messages;
        FUZZ_CHECK(DetectSymbolFormat(text) ==
                   ReadFormattedSymbolFile(file.Path(), std::nullopt, messages).Format);
    }
    CheckQuickLines(text);
    for (tSymbolFormat format : {tSymbolFormat::Cod, tSymbolFormat::Pj64, tSymbolFormat::Splat,
                                 tSymbolFormat::Nm, tSymbolFormat::Map}) {
        TRecordingMessenger messages;
        const tFormattedSymbols read = ReadFormattedSymbols(text, format, messages);
        FUZZ_CHECK(read.Format == format);
        for (const std::string& m : messages.Lines) {
            FUZZ_CHECK(m.rfind(InvalidSymbolPrefix, 0) == 0);
            const std::string line = m.substr(InvalidSymbolPrefix.size());
            FUZZ_CHECK(line.find_first_of(std::string("\r\n\x1A", 3)) == std::string::npos);
            FUZZ_CHECK(text.find(line) != std::string_view::npos);
        }
        if (format != tSymbolFormat::Map)
            FUZZ_CHECK(read.Segments.empty());
        if (format == tSymbolFormat::Cod) {
            // The same rows and messages as the .cod file reader.
            const TFuzzFile file("formats.cod", data, size);
            const std::string& path = file.Path();
            TSortedRowList table;
            TRecordingMessenger fileMessages;
            ReadSymbolFile(path, table, fileMessages);
            FUZZ_CHECK(fileMessages.Lines == messages.Lines);
            std::vector<tRow> fileRows;
            for (std::size_t i = 0; i < table.Count(); ++i)
                fileRows.push_back({table[i].Caption, table[i].Detail});
            FUZZ_CHECK(Sorted(fileRows) == Sorted(read.Rows));
            continue;
        }
        for (const tRow& r : read.Rows)
            FUZZ_CHECK(IsOffsetText(r.Caption));
        {
            // Read from a file into a table: the same rows and messages.
            const TFuzzFile file("formats.txt", data, size);
            TSortedRowList table;
            TRecordingMessenger tableMessages;
            ReadFormattedSymbolFile(file.Path(), format, table, tableMessages);
            FUZZ_CHECK(tableMessages.Lines == messages.Lines);
            std::vector<tRow> tableRows;
            for (std::size_t i = 0; i < table.Count(); ++i)
                tableRows.push_back({table[i].Caption, table[i].Detail});
            FUZZ_CHECK(Sorted(tableRows) == Sorted(read.Rows));
        }
        CheckWriter(tSymbolFormat::Pj64, read.Rows);
        CheckWriter(tSymbolFormat::Splat, read.Rows);
    }
    return 0;
}

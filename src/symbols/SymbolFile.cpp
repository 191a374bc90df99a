#include "symbols/SymbolFile.h"

#include <algorithm>

#include "io/InputFile.h"
#include "io/SafeReplace.h"
#include "symbols/LineReader.h"

namespace {

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

bool IsValidSymbolLine(std::string_view line) {
    if (line.size() >= 2 && AsciiUpper(line[1]) == 'X')
        return true;
    return !line.empty() && line[0] == '$';
}

void ReadSymbolFile(const std::string& path, TSortedRowList& symbolTable, TMessenger& messenger) {
    TInputFile file(path);
    ReadSymbolFile(file, symbolTable, messenger);
}

void ReadSymbolFile(TInputFile& file, TSortedRowList& symbolTable, TMessenger& messenger) {
    // The rows go into the table at once, also when reading fails part way: what was read
    // until then stays. Symbol lines are rarely shorter than 16 bytes; room that is not used is
    // never touched.
    symbolTable.Reserve(
        std::min<std::size_t>(static_cast<std::size_t>(file.Size()) / 16, 1u << 20));
    try {
        TLineReader lines(file);
        std::string_view line;
        while (lines.Next(line)) {
            if (!IsValidSymbolLine(line)) {
                messenger.ShowLineMessage(lines.Number(),
                                          std::string(InvalidSymbolPrefix).append(line));
                continue;
            }
            // The offset text before the first comma, the name after it; without a comma, all of
            // the line is the name.
            const auto comma = line.find(',');
            if (comma == std::string_view::npos)
                symbolTable.Stage(std::string_view(), line);
            else
                symbolTable.Stage(line.substr(0, comma), line.substr(comma + 1));
        }
    } catch (...) {
        symbolTable.Commit();
        throw;
    }
    symbolTable.Commit();
}

void WriteSymbolFile(const std::string& path, const TSortedRowList& symbolTable) {
    TSafeReplace file(path);
    for (std::size_t i = 0; i < symbolTable.Count(); ++i) {
        const tRowRef row = symbolTable[i];
        file.Write(row.Caption);
        file.Write(",");
        file.Write(row.Detail);
        file.Write("\r\n");
    }
    file.Commit();
}

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "symbols/SortedRowList.h"
#include "symbols/SymbolFormats.h"

// A symbol file read as the program reads it, into a table, with what it reported.
struct tSymbolsRead {
    tSymbolFormat Format = tSymbolFormat::Cod;
    std::vector<std::pair<std::string, std::string>> Rows; // in table order
    std::vector<tMapSegment> Segments;
    std::vector<tKeptHome> Homes;
    std::vector<std::string> Messages;
};

// The bytes of a text file in `format` (not ELF), read from memory as from a file.
tSymbolsRead ReadSymbolsText(const std::string& text, tSymbolFormat format);
// The file at `path`, in the format that its first block tells.
tSymbolsRead ReadSymbolsFile(const std::string& path);

// Rows given in file order, in the order that a table holds them once a reader has added them.
std::vector<std::pair<std::string, std::string>>
InTableOrder(const std::vector<std::pair<std::string, std::string>>& rows);

#pragma once

#include <string>
#include <string_view>

#include "symbols/SortedRowList.h"

class TInputFile;

// What the core says to the user: the front end shows it (the window as a modal message box)
// and returns once the user has seen it.
class TMessenger {
public:
    virtual ~TMessenger() = default;
    virtual void ShowMessage(const std::string& text) = 0;
};

inline constexpr std::string_view InvalidSymbolPrefix = "Invalid Symbol : ";

// A symbol line is valid when its second character is "x" or "X", or its first is "$".
bool IsValidSymbolLine(std::string_view line);

// Splits at the first comma: the text before it is the offset text, the text after it the name.
// A line without a comma has an empty offset text and is all name.
tRow SplitSymbolLine(std::string_view line);

// Adds a row to `symbolTable` for every valid line of the file and reports every invalid line
// through `messenger`, in file order. A CR, a CR LF or an LF ends a line; the byte 26 (Ctrl-Z)
// ends the input. A failure part way keeps the rows read until then.
void ReadSymbolFile(const std::string& path, TSortedRowList& symbolTable, TMessenger& messenger);
// The same from an open file, read from its current position.
void ReadSymbolFile(TInputFile& file, TSortedRowList& symbolTable, TMessenger& messenger);

// Save COD: writes every row as offset text, ",", name and CR LF, in table order. The previous
// file is replaced only once the new one is completely written; on any failure it is left as it
// was. A symbolic link is followed to the file it names.
void WriteSymbolFile(const std::string& path, const TSortedRowList& symbolTable);

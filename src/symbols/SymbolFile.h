#pragma once

#include <string>
#include <string_view>

#include "symbols/SortedRowList.h"
#include "symbols/SymbolRecords.h"

class TInputFile;

// A symbol line is valid when its second character is "x" or "X", or its first is "$".
bool IsValidSymbolLine(std::string_view line);

// Adds a row to `symbolTable` for every valid line of the file and reports every invalid line
// through `messenger`, in file order: the text before the first comma is the offset text, the text
// after it the name (a line without a comma is all name). A CR, a CR LF or an LF ends a line; the
// byte 26 (Ctrl-Z) ends the input. A failure part way keeps the rows read until then.
void ReadSymbolFile(const std::string& path, TSortedRowList& symbolTable, TMessenger& messenger);
// The same from an open file, read from its current position.
void ReadSymbolFile(TInputFile& file, TSortedRowList& symbolTable, TMessenger& messenger);

// Save COD: writes every row as offset text, ",", name and CR LF, in table order. The previous
// file is replaced only once the new one is completely written; on any failure it is left as it
// was. A symbolic link is followed to the file it names.
void WriteSymbolFile(const std::string& path, const TSortedRowList& symbolTable);

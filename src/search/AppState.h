#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rom/RomLoader.h"
#include "search/CallSearch.h"
#include "symbols/RowChanges.h"
#include "symbols/SortedRowList.h"
#include "symbols/SymbolFile.h"

// Everything a session of the tool holds between commands: the loaded image, the symbol table,
// the results, the summary and the symbols of the last search. The main window owns one; each
// command works on it and a failure leaves whatever the command changed before it.
class TAppState {
public:
    tRomInfo RomInfo;
    TSortedRowList SymbolTable; // caption: offset text, detail: name
    TSortedRowList Results;     // caption: function name, detail: offset text
    tStatusValues Status;
    std::vector<tSymbol> Symbols;
    TScanner Scanner; // holds the matches of the last search

    // Who is told of the one-row commands below, for each list; null for no one.
    void ObserveRows(TRowListObserver* symbolTable, TRowListObserver* results);

    void LoadRom(const std::string& path);
    void ReadSymbolFile(const std::string& path, TMessenger& messenger);
    void WriteSymbolFile(const std::string& path) const;
    // The matches of the search, valid until the next.
    const tCallMatches& SearchAll();
    const tCallMatches& SearchSelected(std::optional<std::size_t> selectedRow);

    // The commands that change one row; each returns the row's index afterwards.
    // The symbol editor's Add: the row goes after its equals.
    std::size_t AddSymbol(std::string offsetText, std::string name);
    // Delete: removes the symbol table's row at `index`.
    void DeleteSymbol(std::size_t index);
    // A result's caption edited in place: the row moves to its place in the order.
    std::size_t RenameResult(std::size_t index, std::string caption);

private:
    TRowListObserver* symbolTableObserver_ = nullptr;
    TRowListObserver* resultsObserver_ = nullptr;
};

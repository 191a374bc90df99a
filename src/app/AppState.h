#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rom/HeaderFacts.h"
#include "rom/RomLoader.h"
#include "rom/Segments.h"
#include "search/CallSearch.h"
#include "search/Callers.h"
#include "symbols/RowChanges.h"
#include "symbols/SortedRowList.h"
#include "symbols/SymbolFile.h"

// Everything a session of the tool holds between commands (the loaded image, the symbol table,
// the results, the summary and the symbols of the last search) and the commands that every front
// end calls. A failure ends a command where it happens and leaves whatever it changed before.
class TAppState {
public:
    tRomInfo RomInfo;
    TSortedRowList SymbolTable; // caption: offset text, detail: name
    TSortedRowList Results;     // caption: function name, detail: offset text
    // The matches of the result rows, in the order the searches found them: a row's tag is the
    // index of its match, which gives its kind and offset. Each match's Symbol() indexes the
    // symbols of its own search. Emptied with the results (and by a search into empty results).
    std::vector<tCallMatch> ResultMatches;
    tStatusValues Status;
    std::vector<tSymbol> Symbols;
    TScanner Scanner;   // holds the matches of the last search
    tHeaderFacts Facts; // of the loaded image: CIC, load address, checksum and so on
    // Segments that map file offsets to RAM addresses: given by the user, and those of the
    // symbol file (a linker map's), which take the place of the default one.
    std::vector<tSegment> GivenSegments;
    std::vector<tSegment> SymbolFileSegments;

    // The segments of the loaded image: those given, then the symbol file's or, without them,
    // the default one: for an image with a byte order, from 0x1000 to its end at the load
    // address. A file without a byte order has none.
    TSegmentMap Segments() const;
    // Addresses and callers of call sites, from the table as it stands.
    TCrossReference CrossReference() const { return {SymbolTable, Segments()}; }

    // Who is told of the one-row commands below, for each list; null for no one.
    void ObserveRows(TRowListObserver* symbolTable, TRowListObserver* results);

    // Open ROM: the summary, the image record and both lists are reset before the file is
    // opened, so a failure leaves no image loaded (or, for a recognised image shorter than its
    // header, an image loaded with the summary still "-").
    void LoadRom(const std::string& path);
    // Open COD: empties both lists, then reads the file's rows into the table.
    void ReadSymbolFile(const std::string& path, TMessenger& messenger);
    // Save COD.
    void WriteSymbolFile(const std::string& path) const;

    // Search All: every row of the table, in table order; nothing happens with an empty table or
    // no image loaded. Returns the matches, in the scan's order, valid until the next search.
    const tCallMatches& SearchAll();
    // Search Selected: the row at `selectedRow`; nothing happens without one or without an image.
    const tCallMatches& SearchSelected(std::optional<std::size_t> selectedRow);
    // The rows at `rows` (table indexes), in one scan, without appending result rows: for front
    // ends that write the results straight from the matches (see ResultOrder).
    const tCallMatches& FindCalls(const std::vector<std::size_t>& rows);

    // The commands that change one row; each returns the row's index afterwards.
    // The symbol editor's Add: the row goes after its equals.
    std::size_t AddSymbol(std::string offsetText, std::string name);
    // Delete: removes the symbol table's row at `index`.
    void DeleteSymbol(std::size_t index);
    // A result's caption edited in place: the row moves to its place in the order.
    std::size_t RenameResult(std::size_t index, std::string caption);

private:
    const tCallMatches& ScanAndAppend();
    void AppendMatches();
    void ClearResults();
    TRowListObserver* symbolTableObserver_ = nullptr;
    TRowListObserver* resultsObserver_ = nullptr;
};

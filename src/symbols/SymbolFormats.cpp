/*
 * Chooses the reader for a symbol file by its format, maps formats to names and titles, and
 * decides which rows may be written. Non-COD reads wrap the caller's table in a TSymbolRows, which
 * stages rows there and collects their homes in the result; ReadInto then commits the staged rows
 * whether or not the reader throws. COD goes to ReadSymbolFile, which commits for itself and
 * yields no homes or segments. CheckWritable runs before a formatter builds its text, so a refused
 * row leaves no partial output.
 */
#include "symbols/SymbolFormats.h"

#include <algorithm>
#include <iterator>

#include "io/Errors.h"
#include "io/Hex.h"
#include "io/InputFile.h"
#include "symbols/ElfSymbols.h"
#include "symbols/SymbolFile.h"
#include "symbols/SymbolReaders.h"

namespace {

constexpr char CtrlZ = 26;

// Symbol lines are rarely shorter than 24 bytes; room that is not used is never touched.
std::size_t RowsToReserve(std::int64_t bytes) {
    // A negative size becomes 0 first, since the cast to unsigned would otherwise turn it into a
    // huge count. 2400 bytes reserve 100 rows; the cap of 1048576 rows is reached at 24 MiB.
    return std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)) / 24,
                                 1u << 20);
}

// The functions of an ELF file, each homed in its section, and its sections as segments.
void ReadElf(const std::string& path, TSymbolRows& rows, std::vector<tMapSegment>& segments) {
    // The whole ELF file is read before the first row is staged, so a failure in here adds none.
    tElfSymbols elf = ReadElfSymbols(path);
    rows.Reserve(elf.Functions.size());
    // The section text can be moved out because elf is local and each function is visited once.
    for (tElfFunction& f : elf.Functions)
        rows.Function(f.Address, f.Name, tRowHome{std::move(f.Section), std::nullopt, f.Size});
    segments.insert(segments.end(), std::make_move_iterator(elf.Segments.begin()),
                    std::make_move_iterator(elf.Segments.end()));
}

// Runs `read`, which stages rows in the table, and commits them however it ends: a failure part
// way keeps the rows read until then.
template <typename Read> void ReadInto(TSortedRowList& symbolTable, Read read) {
    try {
        read();
    } catch (...) {
        // Without this commit the rows staged before the failure would not be kept; the exception
        // then goes on to the caller unchanged.
        symbolTable.Commit();
        throw;
    }
    symbolTable.Commit();
}

[[noreturn]] void RaiseUnwritable(tSymbolFormat format, std::size_t index,
                                  const tNamedAddress& symbol, const char* reason) {
    // Line ends and Ctrl-Z are spelled out so that the message stays on one line and shows which
    // byte is at fault.
    std::string name;
    for (char c : symbol.Name) {
        if (c == '\r')
            name += "\\r";
        else if (c == '\n')
            name += "\\n";
        else if (c == CtrlZ)
            name += "\\x1A";
        else
            name += c;
    }
    // Rows are counted from 1 for the reader: index 0 is reported as row 1.
    throw TCommandError("Cannot write row " + std::to_string(index + 1) + ", " +
                        FormatOffset(symbol.Address) + " \"" + name + "\", as a " +
                        std::string(SymbolFormatTitle(format)) + " symbol file: " + reason);
}

} // namespace

std::string_view SymbolFormatName(tSymbolFormat format) {
    switch (format) {
    case tSymbolFormat::Cod:
        return "cod";
    case tSymbolFormat::Pj64:
        return "pj64";
    case tSymbolFormat::Splat:
        return "splat";
    case tSymbolFormat::Nm:
        return "nm";
    case tSymbolFormat::Map:
        return "map";
    case tSymbolFormat::Elf:
        return "elf";
    }
    // Reached only by a value that is none of the enumerators.
    return "cod";
}

std::optional<tSymbolFormat> SymbolFormatFromName(std::string_view name) {
    // Looks the name up through SymbolFormatName, so the two cannot disagree; the match is exact,
    // and "COD" gives nullopt. A new format has to be added to this list too.
    for (tSymbolFormat f : {tSymbolFormat::Cod, tSymbolFormat::Pj64, tSymbolFormat::Splat,
                            tSymbolFormat::Nm, tSymbolFormat::Map, tSymbolFormat::Elf})
        if (SymbolFormatName(f) == name)
            return f;
    return std::nullopt;
}

std::string_view SymbolFormatTitle(tSymbolFormat format) {
    switch (format) {
    case tSymbolFormat::Cod:
        return "COD";
    case tSymbolFormat::Pj64:
        return "Project64";
    case tSymbolFormat::Splat:
        return "splat";
    case tSymbolFormat::Nm:
        return "nm";
    case tSymbolFormat::Map:
        return "GNU ld map";
    case tSymbolFormat::Elf:
        return "ELF";
    }
    return "COD";
}

tFormattedSymbolFile ReadFormattedSymbolFile(const std::string& path, tSymbolFormat format,
                                             TSortedRowList& symbolTable, TMessenger& messenger,
                                             TItemRunner* runner) {
    // ELF is read by path, so no TInputFile is opened for it here.
    if (format == tSymbolFormat::Elf) {
        tFormattedSymbolFile out;
        TSymbolRows rows(symbolTable, out.Homes, out.HomeNames);
        ReadInto(symbolTable, [&] { ReadElf(path, rows, out.Segments); });
        return out;
    }
    TInputFile file(path);
    return ReadFormattedSymbolFile(file, format, symbolTable, messenger, runner);
}

tFormattedSymbolFile ReadFormattedSymbolFile(TInputFile& file, tSymbolFormat format,
                                             TSortedRowList& symbolTable, TMessenger& messenger,
                                             TItemRunner* runner) {
    tFormattedSymbolFile out;
    if (format == tSymbolFormat::Cod) {
        ReadSymbolFile(file, symbolTable, messenger);
        return out;
    }
    // Keeps references to the vectors in out, so out must outlive it.
    TSymbolRows rows(symbolTable, out.Homes, out.HomeNames);
    ReadInto(symbolTable, [&] {
        if (format == tSymbolFormat::Elf)
            return ReadElf(file.Path(), rows, out.Segments);
        rows.Reserve(RowsToReserve(file.Size()));
        if (format == tSymbolFormat::Map)
            return ReadMapFile(file, rows, messenger, out.Segments, runner);
        TLineReader lines(file);
        switch (format) {
        case tSymbolFormat::Pj64:
            ReadPj64Lines(lines, rows, messenger);
            break;
        case tSymbolFormat::Splat:
            ReadSplatLines(lines, rows, messenger);
            break;
        case tSymbolFormat::Nm:
            ReadNmLines(lines, rows, messenger);
            break;
        // Listed so that the switch names every format; these have returned before it.
        case tSymbolFormat::Cod:
        case tSymbolFormat::Elf:
        case tSymbolFormat::Map:
            break; // read above
        }
    });
    return out;
}

void CheckWritable(tSymbolFormat format, std::span<const tNamedAddress> symbols) {
    // Tested before the rows, so these formats are refused even for an empty list.
    if (format == tSymbolFormat::Nm || format == tSymbolFormat::Map || format == tSymbolFormat::Elf)
        throw TCommandError("Cannot write a " + std::string(SymbolFormatTitle(format)) +
                            " file: it is only read");
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const tNamedAddress& s = symbols[i];
        const std::string_view name = s.Name;
        // Read back, these bytes would end the line or the whole input in the middle of the name.
        if (name.find_first_of(std::string_view("\r\n\x1A", 3)) != std::string_view::npos)
            RaiseUnwritable(format, i, s, "its name holds a line end or a Ctrl-Z");
        if (format == tSymbolFormat::Pj64) {
            if (name.empty())
                RaiseUnwritable(format, i, s, "its name is empty");
            if (name.find(',') != std::string_view::npos)
                RaiseUnwritable(format, i, s, "its name holds a comma");
        } else if (format == tSymbolFormat::Splat) {
            if (name.empty())
                RaiseUnwritable(format, i, s, "its name is empty");
            // ParseSplatLine splits at the first "=": a name "a=b" would come back as the name "a"
            // with the value "b = 0x...", an invalid line. A semicolon may stay, as it is searched
            // for only after the "=".
            if (name.find_first_of(" \t=") != std::string_view::npos)
                RaiseUnwritable(format, i, s, "its name holds white space or \"=\"");
            // The name opens the line, so ParseSplatLine would skip it as a comment and lose the
            // row without a message.
            if (name.substr(0, 2) == "//")
                RaiseUnwritable(format, i, s, "its name begins with \"//\"");
        }
    }
}

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "symbols/SortedRowList.h"
#include "symbols/SymbolFile.h"

// The symbol files of the N64 scene besides our own .cod: Project64's .sym, splat's
// symbol_addrs.txt, the output of nm and GNU ld's map files. Only their function rows become
// symbol table rows: the offset text "0x" and eight upper-case hexadecimal digits (the low 32
// bits of the address), the name as the detail.
enum class tSymbolFormat { Cod, Pj64, Splat, Nm, Map, Elf };

// "cod", "pj64", "splat", "nm", "map", "elf": the names a command line takes.
std::string_view SymbolFormatName(tSymbolFormat format);
std::optional<tSymbolFormat> SymbolFormatFromName(std::string_view name);
// "COD", "Project64", "splat", "nm", "GNU ld map", "ELF": for a sentence such as "<file> looks like
// a Project64 symbol file."
std::string_view SymbolFormatTitle(tSymbolFormat format);

// A map file by its "Linker script and memory map" or "Memory Configuration" line; otherwise the
// shape of the first line that is neither blank nor a `//` comment decides: `HEX LETTER NAME`
// (8 or 16 digits) is nm, `NAME = VALUE;` splat, `HEX,TYPE,NAME` with a Project64 type
// Project64, anything else .cod. The file name plays no part.
tSymbolFormat DetectSymbolFormat(std::string_view text);

// One output section of a map that has a load address: a segment of the program as the ROM
// holds it.
struct tMapSegment {
    std::string Name;
    std::uint32_t RomOffset = 0;
    std::uint32_t RamAddress = 0;
    std::uint32_t Size = 0;
    friend bool operator==(const tMapSegment&, const tMapSegment&) = default;
};

// Where a row's function lives, as far as its file says: its *home*, the segment it belongs to
// (overlays load different code at one RAM address, so an address alone does not tell which
// function a call reaches), and its size. A map names the output section, an ELF file the
// section; a splat row gives the file offset of its first word (`rom:`) or a segment's name
// (`segment:`). .cod, Project64 and nm rows have none.
struct tRowHome {
    std::string Segment;                    // the segment's name; empty for none
    std::optional<std::uint64_t> RomOffset; // the file offset of the function's first word
    std::uint32_t Size = 0;                 // in bytes; 0 when the file does not say
    bool Empty() const { return Segment.empty() && !RomOffset && Size == 0; }
    friend bool operator==(const tRowHome&, const tRowHome&) = default;
};

struct tFormattedSymbols {
    tSymbolFormat Format = tSymbolFormat::Cod;
    // The function rows in file order: offset text as the caption, name as the detail.
    std::vector<tRow> Rows;
    // The home of each row, in step with Rows; empty when no row has one.
    std::vector<tRowHome> Homes;
    // Map and ELF files only: the segments (for a map, those with a load address, leaving out
    // empty ones and those whose name ends in "bss").
    std::vector<tMapSegment> Segments;
};

// Reads the function rows of `text` in `format`. A CR, an LF or a CR LF ends a line; the byte 26
// (Ctrl-Z) ends the input. A line that cannot be read is reported as "Invalid Symbol : " and the
// line, and reading goes on. Blank lines are skipped, except in .cod, which keeps the rules of
// ReadSymbolFile (there an empty line is invalid and the offset text is kept as written).
// In a map only the part from "Linker script and memory map" on is read (all of it when that
// line is missing), and a line is invalid only when it begins with an address (after white
// space, "0x") that is not hexadecimal, or that is followed by neither a size, nor one name,
// nor an assignment; the many other lines of a map are passed over.
tFormattedSymbols ReadFormattedSymbols(std::string_view text, tSymbolFormat format,
                                       TMessenger& messenger);

// The whole file in memory; TFileError when it cannot be opened or read (a folder, a device or
// a pipe is refused before anything is read).
std::string ReadSymbolText(const std::string& path);

// Reads a file in `format`, or in the format DetectSymbolFormat finds when none is given (which
// reads the file twice: a map's heading may come late). The file is read in blocks, never whole.
tFormattedSymbols ReadFormattedSymbolFile(const std::string& path,
                                          std::optional<tSymbolFormat> format,
                                          TMessenger& messenger);

// What reading a file into a table gives besides its rows.
struct tFormattedSymbolFile {
    tSymbolFormat Format = tSymbolFormat::Cod;
    std::vector<tMapSegment> Segments;
    // The homes of the rows: a row with a home has the tag k + 1 for Homes[k], the others the
    // tag 0.
    std::vector<tRowHome> Homes;
};

// The same, with the rows added to `symbolTable` (in file order among equal captions) rather than
// returned, as ReadSymbolFile adds them: without a row list of their own. A failure part way keeps
// the rows read until then (and their homes, in `homes`).
tFormattedSymbolFile ReadFormattedSymbolFile(const std::string& path,
                                             std::optional<tSymbolFormat> format,
                                             TSortedRowList& symbolTable, TMessenger& messenger);

// A row to write: the address (the caption of a .cod row is read elsewhere), the name and, for
// splat, where the function lies in the image.
struct tNamedAddress {
    std::uint32_t Address = 0;
    std::string_view Name;
    std::optional<std::uint64_t> RomOffset; // written as `rom:0xOFFSET`
    std::uint32_t Size = 0;                 // written as `size:0xSIZE` when not 0
};

// Throws TCommandError naming the first row that `format` cannot hold: for every format a name
// with a CR, an LF or a Ctrl-Z; for Project64 also an empty name or one with a comma; for splat
// an empty name, one with white space or "=", or one that begins with "//". nm and map files are
// never written.
void CheckWritable(tSymbolFormat format, std::span<const tNamedAddress> symbols);

// `ADDR,code,NAME` lines (eight upper-case hexadecimal digits, LF), in the given order.
std::string FormatPj64Symbols(std::span<const tNamedAddress> symbols);
// `NAME = 0xADDR; // type:func` lines (upper-case hexadecimal digits, LF), in the given order,
// with ` rom:0xOFFSET` and ` size:0xSIZE` where known.
std::string FormatSplatSymbols(std::span<const tNamedAddress> symbols);

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "symbols/SortedRowList.h"
#include "symbols/SymbolRecords.h"

class TInputFile;
class TItemRunner;

// The symbol files of the N64 scene besides our own .cod: Project64's .sym, splat's
// symbol_addrs.txt, the output of nm, GNU ld's map files and linked ELF files. Only their
// function rows become symbol table rows: the offset text "0x" and eight upper-case hexadecimal
// digits (the low 32 bits of the address), the name as the detail.

// "cod", "pj64", "splat", "nm", "map", "elf": the names a command line takes.
std::string_view SymbolFormatName(tSymbolFormat format);
std::optional<tSymbolFormat> SymbolFormatFromName(std::string_view name);
// "COD", "Project64", "splat", "nm", "GNU ld map", "ELF": for a sentence such as "<file> looks like
// a Project64 symbol file."
std::string_view SymbolFormatTitle(tSymbolFormat format);

// How much of a file's start tells its format: one block of the readers.
inline constexpr std::size_t DetectionBlockSize = 64 * 1024;

// The format of a file from its first DetectionBlockSize bytes (`start` holds them, or all of a
// shorter file; more is not looked at: a line that the block's end cuts is looked at as far as
// the block holds it).
// An ELF file by its magic; a map by a "Linker script and memory map" or "Memory Configuration"
// line; otherwise the shape of the first line that is neither blank nor a `//` comment decides:
// `HEX LETTER NAME` (8 or 16 digits) is nm, `NAME = VALUE;` splat, `HEX,TYPE,NAME` with a
// Project64 type Project64, one of the headings that GNU ld writes before a map's memory
// configuration ("Archive member included to satisfy reference by file (symbol)", "Allocating
// common symbols", "Discarded input sections") a map, anything else .cod. The file name plays no
// part. A CR, an LF or a CR LF ends a line; the byte 26 (Ctrl-Z) ends the input.
tSymbolFormat DetectSymbolFormat(std::string_view start);
// The same from an open file: reads its first block from the current position.
tSymbolFormat DetectSymbolFormat(TInputFile& file);

// What reading a file into a table gives besides its rows.
struct tFormattedSymbolFile {
    // Map and ELF files only: the segments (for a map, those with a load address, leaving out
    // empty ones and those whose name ends in "bss").
    std::vector<tMapSegment> Segments;
    // The homes of the rows: a row with a home has the tag k + 1 for Homes[k], the others the
    // tag 0; the names of their segments.
    std::vector<tKeptHome> Homes;
    std::vector<std::string> HomeNames;
};

// Adds the function rows of the file at `path`, read in `format`, to `symbolTable` (in file order
// among equal captions), as ReadSymbolFile adds the rows of a .cod file. A CR, an LF or a CR LF
// ends a line; the byte 26 (Ctrl-Z) ends the input. A line that cannot be read is reported as
// "Invalid Symbol : " and the line, in file order, and reading goes on. Blank lines are skipped,
// except in .cod, which is read by ReadSymbolFile (there an empty line is invalid and the offset
// text is kept as written). In a map only the part from "Linker script and memory map" on is read
// (all of it when that line is missing), and a line is invalid only when it begins with an
// address (after white space, "0x") that is not hexadecimal, or that is followed by neither a
// size, nor one name, nor an assignment; the many other lines of a map are passed over. The file
// is read in blocks, never whole (an ELF file is read by ReadElfSymbols). TFileError when it
// cannot be opened or read (a folder, a device or a pipe is refused before anything is read). A
// failure part way keeps the rows read until then (and their homes). A large map is read on the
// threads of `runner`, when given, with the same result.
tFormattedSymbolFile ReadFormattedSymbolFile(const std::string& path, tSymbolFormat format,
                                             TSortedRowList& symbolTable, TMessenger& messenger,
                                             TItemRunner* runner = nullptr);
// The same from an open text file (not ELF), read from its current position.
tFormattedSymbolFile ReadFormattedSymbolFile(TInputFile& file, tSymbolFormat format,
                                             TSortedRowList& symbolTable, TMessenger& messenger,
                                             TItemRunner* runner = nullptr);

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
// an empty name, one with white space or "=", or one that begins with "//". nm, map and ELF files
// are never written.
void CheckWritable(tSymbolFormat format, std::span<const tNamedAddress> symbols);

// `ADDR,code,NAME` lines (eight upper-case hexadecimal digits, LF), in the given order.
std::string FormatPj64Symbols(std::span<const tNamedAddress> symbols);
// `NAME = 0xADDR; // type:func` lines (upper-case hexadecimal digits, LF), in the given order,
// with ` rom:0xOFFSET` and ` size:0xSIZE` where known.
std::string FormatSplatSymbols(std::span<const tNamedAddress> symbols);

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "symbols/SymbolRecords.h"

// The functions and segments of a linked program's ELF file, as a decomp's build leaves it: a
// 32-bit big-endian MIPS executable whose program headers load each part of the program from its
// ROM offset (p_paddr, the linker's load address) to its RAM address (p_vaddr). Overlays linked at
// one RAM address are told apart by the section that holds each function.

// A function of an ELF file's symbol table.
struct tElfFunction {
    std::uint32_t Address = 0;
    std::string Name;
    std::string Section;    // the section that holds it: its home
    std::uint32_t Size = 0; // st_size; 0 when the file does not say
    friend bool operator==(const tElfFunction&, const tElfFunction&) = default;
};

struct tElfSymbols {
    std::vector<tElfFunction> Functions; // in symbol table order
    std::vector<tMapSegment> Segments;   // in section order
};

// Whether the first bytes of a file are an ELF file's magic (7F 'E' 'L' 'F').
bool HasElfMagic(std::string_view firstBytes);

// Reads the functions and segments of the ELF file at `path`. Only its headers and the sections
// that the symbols need are read: a build's code, data and debugging information are not.
//
// The functions are the STT_FUNC symbols of the symbol table (the dynamic one when there is no
// other), global, local and weak, that a section of the file defines; unnamed ones are left out.
// Each allocated section with contents is a segment named after the section, at the section's
// RAM address, its ROM offset that of the section's first byte in the PT_LOAD program header whose
// part of the file holds it. Overlays share their program headers' RAM addresses, so the file
// offset, not the address, decides. A section that no program header loads is no segment, though
// its functions still name it.
//
// Throws TFileError when the file cannot be opened or read, and TCommandError, naming the file and
// the reason in one line, for a file that is not a linked 32-bit big-endian MIPS ELF file or that
// is damaged (no symbol table, headers past the end of the file, an index or a string offset out of
// range, ...).
tElfSymbols ReadElfSymbols(const std::string& path);

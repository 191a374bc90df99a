#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "symbols/SymbolFormats.h"

// A function of an ELF file's symbol table.
struct tElfFunction {
    std::uint32_t Address = 0;
    std::string Name;
    std::string Section;    // the section that holds it: its home
    std::uint32_t Size = 0; // st_size; 0 when the file does not say
};
struct tElfSymbols {
    std::vector<tElfFunction> Functions; // in symbol table order
    std::vector<tMapSegment> Segments;   // in section order
};
// Whether the first bytes of a file are an ELF file's magic (7F 'E' 'L' 'F').
bool HasElfMagic(std::string_view firstBytes);
tElfSymbols ReadElfSymbols(const std::string& path);

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records that the symbol file readers share with those who call them.

// The symbol files of the N64 scene besides our own .cod: Project64's .sym, splat's
// symbol_addrs.txt, the output of nm, GNU ld's map files and linked ELF files.
enum class tSymbolFormat { Cod, Pj64, Splat, Nm, Map, Elf };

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

// A home as a table's rows keep it, 16 bytes a row (files of 100,000 rows each with a size are
// common): the segment's name by number, 1 + its index among the file's names (0 for none).
struct tKeptHome {
    static constexpr std::uint64_t NoRomOffset = UINT64_MAX;
    std::uint32_t Name = 0;
    std::uint32_t Size = 0;
    std::uint64_t RomOffset = NoRomOffset;
    bool HasRomOffset() const { return RomOffset != NoRomOffset; }
};

// What the core says to the user: the front end shows it (the window as a modal message box)
// and returns once the user has seen it.
class TMessenger {
public:
    virtual ~TMessenger() = default;
    virtual void ShowMessage(const std::string& text) = 0;
    // The message for the line numbered `line` (from 1) of a file: by default the message alone.
    virtual void ShowLineMessage(std::uint64_t line, const std::string& text) {
        (void)line;
        ShowMessage(text);
    }
};

// What every line that a reader cannot read is reported as, followed by the line.
inline constexpr std::string_view InvalidSymbolPrefix = "Invalid Symbol : ";

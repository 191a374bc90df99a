/*
 * Tests the reading of functions and segments from ELF files against what binutils' readelf says
 * of the same fixture, and against a table of damaged copies. Readelf parses the tool's listing
 * into tReadelf, from which the expected values are built. The Put and Get helpers and LayoutOf
 * edit header fields in a copy of the fixture's bytes, which is then written to a temporary folder
 * and read. A damaged file must end in a TCommandError with a fitting message, not in a TFileError
 * or another exception.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/Errors.h"
#include "support/Programs.h"
#include "support/TestSupport.h"
#include "symbols/ElfSymbols.h"

namespace {

std::string FixturePath() {
    return std::string(CALLSITE64_TEST_DATA) + "/elf/elf.elf";
}

// Takes the digits with or without a 0x in front. Values above 0x7FFFFFFF, such as 80100000, are
// ordinary here, hence the wide conversion before the cast.
std::uint32_t Hex(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoull(text, nullptr, 16));
}

// What binutils' readelf says of an ELF file: its sections, load headers, the sections it maps to
// each program header and its functions.
struct tReadelf {
    struct tSection {
        std::string Name, Type, Flags;
        std::uint32_t Address = 0, Offset = 0, Size = 0;
    };
    // PhysAddr is the field that carries the ROM offset in this fixture: the overlays share a
    // VirtAddr and differ in PhysAddr.
    struct tLoad {
        std::uint32_t Offset = 0, VirtAddr = 0, PhysAddr = 0, FileSize = 0;
    };
    std::vector<tSection> Sections;                     // by index
    std::map<int, tLoad> Loads;                         // by program header index
    std::map<int, std::vector<std::string>> SegmentMap; // program header index -> section names
    std::vector<tElfFunction> Functions;                // in symbol table order
};

// Runs readelf once for sections, program headers and symbols, with -W so that an entry stays on
// one line, and sorts the lines by the pattern they match. A failing tool throws, so that a test
// cannot pass on an empty listing.
tReadelf Readelf(const std::string& path) {
    const tRunResult run = RunProgram({"mips-linux-gnu-readelf", "-sSlW", path});
    if (run.ExitCode != 0)
        throw std::runtime_error("readelf failed on " + path + ": " + run.Err);
    // "  [ 4] .ovl_a            PROGBITS        80100000 000170 000090 00 WAX  0   0 16"
    const std::regex sectionLine(
        R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{6,})\s+([0-9a-f]{6,})\s+[0-9a-f]{2}\s+([A-Za-z]*)\s+\d+\s+\d+\s+\d+\s*$)");
    // "  LOAD           0x000170 0x80100000 0x00004000 0x00090 0x000a0 RWE 0x10"
    const std::regex programLine(
        R"(^\s*([A-Z_]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s.*$)");
    // "   01     .ovl_a .ovl_a.bss .ovl_b.bss .ovl_c.bss "
    const std::regex mappingLine(R"(^\s+(\d\d)\s+(.*)$)");
    // "    33: 80100000    52 FUNC    GLOBAL DEFAULT    4 EntryA"
    const std::regex symbolLine(
        R"(^\s*\d+:\s+([0-9a-f]{8})\s+(\d+)\s+(\S+)\s+\S+\s+\S+\s+(\S+)\s+(\S+)\s*$)");
    tReadelf out;
    std::istringstream in(run.Out);
    std::string text;
    // Counts the program headers of every type, because the section mapping further down numbers
    // them that way.
    int programIndex = 0;
    bool inMapping = false;
    // A symbol line gives its section by number, so the name is filled in after the whole listing
    // has been read, whichever part is printed first.
    struct tPending {
        tElfFunction Function;
        int Section = 0;
    };
    std::vector<tPending> pending;
    while (std::getline(in, text)) {
        std::smatch m;
        // The two headings switch how the lines after them are read: between them a line that
        // starts with two digits is a mapping entry, outside them a line may be a program header.
        if (text.find("Section to Segment mapping") != std::string::npos) {
            inMapping = true;
        } else if (text.find("Symbol table") != std::string::npos) {
            inMapping = false;
        } else if (std::regex_match(text, m, sectionLine)) {
            // The sections are stored in the order listed, starting with the unnamed section 0, so
            // that the position in the vector is the section number that symbols refer to. The
            // example line above gives address 0x80100000, offset 0x170 and size 0x90.
            out.Sections.push_back({m[2], m[3], m[7], Hex(m[4]), Hex(m[5]), Hex(m[6])});
        } else if (!inMapping && std::regex_match(text, m, programLine)) {
            // Headers of other types are not stored but still advance the index below.
            if (m[1] == "LOAD")
                out.Loads[programIndex] = {Hex(m[2]), Hex(m[3]), Hex(m[4]), Hex(m[5])};
            ++programIndex;
        } else if (inMapping && std::regex_match(text, m, mappingLine)) {
            // Splits the rest of the line into section names. A program header without sections
            // gets no entry in the map.
            std::istringstream names(m[2].str());
            std::string name;
            while (names >> name)
                out.SegmentMap[std::stoi(m[1])].push_back(name);
        } else if (std::regex_match(text, m, symbolLine) && m[3] == "FUNC" &&
                   std::all_of(m[4].first, m[4].second,
                               [](char c) { return c >= '0' && c <= '9'; })) {
            // Symbols whose section is a word such as UND or ABS were left out by the digits test.
            // The address is hexadecimal but the size decimal: the example line gives 0x80100000,
            // 52 bytes and section 4.
            pending.push_back({{Hex(m[1]), m[5], "", static_cast<std::uint32_t>(std::stoul(m[2]))},
                               std::stoi(m[4])});
        }
    }
    for (tPending& p : pending) {
        // at() throws if a section line was missed and the number runs past the vector, instead of
        // naming a wrong home unnoticed.
        p.Function.Section = out.Sections.at(static_cast<std::size_t>(p.Section)).Name;
        out.Functions.push_back(p.Function);
    }
    return out;
}

std::vector<std::string> SegmentNames(const std::vector<tMapSegment>& segments) {
    std::vector<std::string> out;
    for (const tMapSegment& s : segments)
        out.push_back(s.Name);
    return out;
}

// The two lists must agree in order as well as in content, since both are in symbol table order.
TEST(ElfSymbols, FunctionsOfTheOverlayFixtureAsReadelfListsThem) {
    const tElfSymbols symbols = ReadElfSymbols(FixturePath());
    const tReadelf readelf = Readelf(FixturePath());
    // Without this, two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(readelf.Functions.empty());
    EXPECT_EQ(symbols.Functions, readelf.Functions);

    // The cases the fixture was made for: the same address in three overlays, each function homed
    // in its own; a static helper of one name in each; a weak function; an assembly one of no size.
    std::map<std::string, std::vector<std::string>> homes;
    // A name can occur in several sections, so the sections are collected under it and sorted
    // below, which makes the expectations independent of the symbol table's order.
    for (const tElfFunction& f : symbols.Functions)
        homes[f.Name].push_back(f.Section);
    for (auto& [name, sections] : homes)
        std::sort(sections.begin(), sections.end());
    EXPECT_EQ(homes["Step"], (std::vector<std::string>{".ovl_a", ".ovl_b", ".ovl_c"}));
    EXPECT_EQ(homes["EntryB"], std::vector<std::string>{".ovl_b"});
    EXPECT_EQ(homes["BootHook"], std::vector<std::string>{".boot"});
    EXPECT_EQ(homes["Mix"], std::vector<std::string>{".boot"});
    // count is used because looking the name up with [] would add it.
    EXPECT_EQ(homes.count("kSteps"), 0u) << "an object, not a function";
    for (const tElfFunction& f : symbols.Functions) {
        // The overlay entries share one address, so the section is what tells them apart.
        if (f.Name.starts_with("Entry")) {
            EXPECT_EQ(f.Address, 0x80100000u) << f.Name;
        }
        if (f.Name == "RawReturn")
            EXPECT_EQ(f.Size, 0u);
        else
            EXPECT_GT(f.Size, 0u) << f.Name;
    }
}

// Checks the segments twice: against values computed from readelf's headers and its mapping, and
// against the fixed addresses that the linker script gives. The second check does not depend on
// the parsing above.
TEST(ElfSymbols, SegmentsOfTheOverlayFixtureTakeTheirRomOffsetsFromTheirOwnLoadHeaders) {
    const tElfSymbols symbols = ReadElfSymbols(FixturePath());
    const tReadelf readelf = Readelf(FixturePath());

    // readelf's own mapping of sections to program headers (by file offset and address) gives each
    // section with contents its load header; the bss sections, which have none, lie in several.
    std::vector<tMapSegment> expected;
    for (const tReadelf::tSection& s : readelf.Sections) {
        // Flag A marks a section that takes up memory when the program runs. NOBITS and empty
        // sections have no bytes in the file and so no place in the ROM.
        if (s.Flags.find('A') == std::string::npos || s.Type == "NOBITS" || s.Size == 0)
            continue;
        // The mapping also lists headers that are not LOAD ones, which the look-up in Loads sorts
        // out. Exactly one must remain, or the ROM offset would be ambiguous.
        std::vector<int> holders;
        for (const auto& [index, names] : readelf.SegmentMap)
            if (readelf.Loads.count(index) && std::count(names.begin(), names.end(), s.Name))
                holders.push_back(index);
        ASSERT_EQ(holders.size(), 1u) << s.Name;
        const tReadelf::tLoad& load = readelf.Loads.at(holders[0]);
        // The ROM offset is the load header's physical address plus the section's distance from
        // the header's start in the file. For .ovl_a this is 0x4000 + (0x170 - 0x170) = 0x4000; a
        // section 0x80 bytes into a header at 0x1000, as .boot.data is, gets 0x1080.
        expected.push_back({s.Name, load.PhysAddr + (s.Offset - load.Offset), s.Address, s.Size});
    }
    EXPECT_EQ(symbols.Segments, expected);

    // And as the linker script places them: .boot.data right after .boot in one load header.
    EXPECT_EQ(SegmentNames(symbols.Segments),
              (std::vector<std::string>{".boot", ".boot.data", ".ovl_a", ".ovl_b", ".ovl_c"}));
    // Name, then ROM offset and RAM address. The overlays share the RAM address but not the ROM
    // offset.
    const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> placed = {
        {".boot", {0x1000, 0x80000400}},  {".boot.data", {0x1080, 0x80000480}},
        {".ovl_a", {0x4000, 0x80100000}}, {".ovl_b", {0x5000, 0x80100000}},
        {".ovl_c", {0x6800, 0x80100000}},
    };
    for (const tMapSegment& s : symbols.Segments)
        EXPECT_EQ(std::make_pair(s.RomOffset, s.RamAddress), placed.at(s.Name)) << s.Name;
}

TEST(ElfSymbols, HasElfMagic) {
    // The literal is in two parts because E is a hexadecimal digit: written together, the escape
    // would take it in as \x7fE.
    EXPECT_TRUE(HasElfMagic("\x7f"
                            "ELF"));
    EXPECT_TRUE(HasElfMagic(ReadFileBytes(FixturePath())));
    // Three of the four bytes are not enough, and below, the letters' case counts.
    EXPECT_FALSE(HasElfMagic("\x7f"
                             "EL"));
    EXPECT_FALSE(HasElfMagic(""));
    EXPECT_FALSE(HasElfMagic("0x80000400,Main"));
    EXPECT_FALSE(HasElfMagic("\x7f"
                             "elf"));
}

// Big-endian fields of the fixture, edited in place.
void Put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    // The high byte goes first. at() throws if an edit falls outside the file, so a wrong offset
    // in a test cannot write past the bytes.
    bytes.at(at) = static_cast<char>(value >> 8);
    bytes.at(at + 1) = static_cast<char>(value);
}
// The shift goes 24, 16, 8, 0, so 0x80100000 is stored as 80 10 00 00.
void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>(value >> (24 - 8 * i));
}
// The cast to unsigned char matters where char is signed: a byte 0x80 would otherwise widen to
// 0xFFFFFF80 and overwrite the bits already gathered.
std::uint32_t Get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
}
std::uint16_t Get16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) << 8 |
                                      static_cast<unsigned char>(bytes.at(at + 1)));
}

// Where the fixture's headers are, for the edits.
struct tLayout {
    // File offsets of the section header table and the program header table.
    std::uint32_t ShOff = 0, PhOff = 0;
    std::size_t SymtabIndex = 0;
    // A 32-bit section header takes 40 bytes and a program header 32, so section 4 starts 160
    // bytes into its table.
    std::size_t Section(std::size_t index) const { return ShOff + 40 * index; }
    std::size_t Program(std::size_t index) const { return PhOff + 32 * index; }
    // The file offset of symbol `index`.
    std::uint32_t SymbolAt = 0;
};

// Reads from the ELF header e_shoff at 32, e_phoff at 28 and e_shnum at 48, then looks for the
// symbol table by type, starting at 1 because section 0 is the null one. The bytes must be those
// of an undamaged file, since nothing here checks what it reads beyond at().
tLayout LayoutOf(const std::string& bytes) {
    tLayout l;
    l.ShOff = Get32(bytes, 32);
    l.PhOff = Get32(bytes, 28);
    const std::uint16_t count = Get16(bytes, 48);
    for (std::size_t i = 1; i < count; ++i)
        if (Get32(bytes, l.Section(i) + 4) == 2 /* SHT_SYMTAB */)
            l.SymtabIndex = i;
    // sh_offset lies 16 bytes into a section header; for the symbol table it is where entry 0
    // begins.
    l.SymbolAt = Get32(bytes, l.Section(l.SymtabIndex) + 16);
    return l;
}

// The index of the symbol table entry of the function `name`.
std::size_t SymbolIndex(const std::string& name) {
    // Asks readelf for the number rather than the reader under test, so that an edit does not
    // depend on the code it is to check. The first line with the name wins, so the name should be
    // unique, as EntryB is and Step is not.
    const tRunResult run = RunProgram({"mips-linux-gnu-readelf", "-sW", FixturePath()});
    const std::regex line(R"(^\s*(\d+):.*\s(\S+)\s*$)");
    std::istringstream in(run.Out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line) && m[2] == name)
            return std::stoul(m[1]);
    }
    throw std::runtime_error("no symbol " + name);
}

// One way of spoiling the fixture. Edit gets the good bytes and their layout and returns the whole
// file to write, which may also be unrelated to the fixture.
struct tDamage {
    const char* Name;
    std::function<std::string(const std::string&, const tLayout&)> Edit;
    const char* Reason; // a part of the message
};

// `bytes` is a copy, so the good file stays as it was for the next case.
std::string Edited(std::string bytes, const std::function<void(std::string&)>& edit) {
    edit(bytes);
    return bytes;
}

// Each message names the file, says why in one line of text and shows none of the file's bytes.
void ExpectRefused(const std::string& path, const std::string& reason, const std::string& label) {
    // A plain return is a failure, and so is a TFileError. Its handler stands first, so that it is
    // chosen even if TCommandError is a base of it. Other exceptions escape and fail the test as
    // well.
    try {
        ReadElfSymbols(path);
        ADD_FAILURE() << label << ": read";
    } catch (const TFileError& e) {
        ADD_FAILURE() << label << ": a file error: " << e.Message();
    } catch (const TCommandError& e) {
        const std::string& message = e.Message();
        EXPECT_NE(message.find("\"" + path + "\""), std::string::npos) << label << ": " << message;
        EXPECT_NE(message.find(reason), std::string::npos) << label << ": " << message;
        // Allowing just the characters from space to tilde rules out line breaks as well as raw
        // bytes of the file.
        EXPECT_TRUE(std::all_of(message.begin(), message.end(),
                                [](char c) { return c >= ' ' && c <= '~'; }))
            << label << ": " << message;
    }
}

TEST(ElfSymbols, DamagedAndForeignFilesAreRefusedInOneLine) {
    const std::string good = ReadFileBytes(FixturePath());
    const tLayout l = LayoutOf(good);
    // Found once here, as it takes a run of readelf; the cases below capture the number.
    const std::size_t entryB = SymbolIndex("EntryB");
    const std::size_t symtab = l.Section(l.SymtabIndex);
    using E = std::string&;
    // Each case is a label, an edit and a part of the message expected. The edits go from the ELF
    // header through the section headers and the symbol table to the program headers, mostly
    // spoiling one field, so that the earlier checks still pass and the message belongs to the
    // field named.
    const std::vector<tDamage> cases = {
        {"empty", [](auto&, auto&) { return std::string(); }, "not an ELF file"},
        {"not ELF", [](auto&, auto&) { return std::string("0x80000400,Main\r\n"); },
         "not an ELF file"},
        {"only the magic",
         [](auto&, auto&) {
             // Split for the same reason as in the HasElfMagic test.
             return std::string("\x7f"
                                "ELF");
         },
         "ends within its ELF header"},
        {"half a header", [](const std::string& b, auto&) { return b.substr(0, 30); },
         "ends within its ELF header"},
        {"truncated", [](const std::string& b, auto&) { return b.substr(0, b.size() / 2); },
         "section headers run past the end"},
        {"64-bit", [](const std::string& b, auto&) { return Edited(b, [](E x) { x[4] = 2; }); },
         "not a 32-bit big-endian MIPS ELF file (it is 64-bit big-endian MIPS)"},
        {"little-endian",
         [](const std::string& b, auto&) {
             // Byte 5 set to 1 says little-endian. The machine number 8 must then have its low
             // byte first, at 18, or it would be read as another machine.
             return Edited(b, [](E x) { x[5] = 1, x[18] = 8, x[19] = 0; });
         },
         "(it is 32-bit little-endian MIPS)"},
        {"x86", [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 18, 3); }); },
         "(it is 32-bit big-endian x86)"},
        {"unknown class",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { x[4] = 7; }); },
         "(it is of class 7 big-endian)"},
        {"an object file",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 16, 1); }); },
         "not linked"},
        {"bad e_shoff",
         [](const std::string& b, auto&) {
             return Edited(b, [](E x) { Put32(x, 32, 0x7FFFFFF0); });
         },
         "section headers run past the end"},
        {"e_shoff near the end",
         [](const std::string& b, auto&) {
             // The table starts inside the file, but the 20 bytes left cannot hold even one
             // 40-byte header.
             return Edited(b, [](E x) { Put32(x, 32, static_cast<std::uint32_t>(x.size() - 20)); });
         },
         "section headers run past the end"},
        {"no section headers",
         [](const std::string& b, auto&) {
             // A count of 0 alone means that the count is kept in section 0, as the next case
             // shows; with the offset 0 too, there is no table at all.
             return Edited(b, [](E x) { Put16(x, 48, 0), Put32(x, 32, 0); });
         },
         "without section headers"},
        {"a section count of 0 in section 0",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 48, 0); }); },
         "the section count kept in section 0"},
        {"a section count in section 0 past the end",
         [&l](const std::string& b, auto&) {
             // With e_shnum 0 the count comes from section 0's sh_size, at byte 20. 0xFFFFFFF0
             // headers of 40 bytes make a product too big for 32 bits, which must not wrap to a
             // small size.
             return Edited(b,
                           [&l](E x) { Put16(x, 48, 0), Put32(x, l.Section(0) + 20, 0xFFFFFFF0); });
         },
         "the section count kept in section 0"},
        {"bad e_shentsize",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 46, 64); }); },
         "section headers of 64 bytes"},
        {"e_shstrndx out of range",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 50, 200); }); },
         "section name table"},
        {"e_shstrndx 0",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 50, 0); }); },
         "section name table"},
        {"e_shstrndx names the symbol table",
         [&l](const std::string& b, auto&) {
             // The index at byte 50 is in range here, but the section it names is not a string
             // table.
             return Edited(b,
                           [&l](E x) { Put16(x, 50, static_cast<std::uint16_t>(l.SymtabIndex)); });
         },
         "the section name table, section"},
        {"a section name past its table",
         [&l](const std::string& b, auto&) {
             // sh_name is the first field of a section header, an offset into the name table.
             return Edited(b, [&l](E x) { Put32(x, l.Section(4), 0x10000); });
         },
         "the name of section 4 lies outside"},
        {"no symbol table",
         [symtab](const std::string& b, auto&) {
             // Type 1 is SHT_PROGBITS, so no section of a symbol table's type remains.
             return Edited(b, [symtab](E x) { Put32(x, symtab + 4, 1); });
         },
         "without a symbol table"},
        {"the symbol table past the end",
         [symtab](const std::string& b, auto&) {
             // Offset 0xFFFFFF00 is so near the top that adding the table's size in 32 bits could
             // wrap round to a place within the file.
             return Edited(b, [symtab](E x) { Put32(x, symtab + 16, 0xFFFFFF00); });
         },
         "the symbol table runs past the end"},
        {"a symbol table too long",
         [symtab](const std::string& b, auto&) {
             // Here the start at byte 16 is left good and the size at byte 20 is spoilt.
             return Edited(b, [symtab](E x) { Put32(x, symtab + 20, 0x7FFFFFF0); });
         },
         "the symbol table runs past the end"},
        {"bad symbol size",
         [symtab](const std::string& b, auto&) {
             // 24 bytes is the entry size of a 64-bit symbol table; a 32-bit one has 16.
             return Edited(b, [symtab](E x) { Put32(x, symtab + 36, 24); });
         },
         "symbol table entries of 24 bytes"},
        {"sh_link out of range",
         [symtab](const std::string& b, auto&) {
             // sh_link, at byte 24, names the string table that holds the symbols' names.
             return Edited(b, [symtab](E x) { Put32(x, symtab + 24, 99); });
         },
         "the symbol table's string table, 99, is out of range"},
        {"sh_link names a code section",
         [symtab](const std::string& b, auto&) {
             // Section 1 exists but is of type 1, so the range check passes and the type check has
             // to refuse it.
             return Edited(b, [symtab](E x) { Put32(x, symtab + 24, 1); });
         },
         "string table, section 1, is of type 1"},
        {"a symbol name past its table",
         [entryB](const std::string& b, const tLayout& at) {
             // st_name is the first field of a 16-byte symbol entry, hence no further offset.
             return Edited(b, [&](E x) { Put32(x, at.SymbolAt + 16 * entryB, 0xFFFF); });
         },
         "the name of symbol"},
        {"an extended section index without its table",
         [entryB](const std::string& b, const tLayout& at) {
             // st_shndx lies 14 bytes into the entry; 0xFFFF says that the real index is in a
             // separate table.
             return Edited(b, [&](E x) { Put16(x, at.SymbolAt + 16 * entryB + 14, 0xFFFF); });
         },
         "a table the file lacks"},
        {"program headers past the end",
         [](const std::string& b, auto&) {
             // The sections are left whole, so the reader gets the symbols' side right and must
             // still refuse the program headers.
             return Edited(b, [](E x) { Put32(x, 28, 0x7FFFFFF0); });
         },
         "program headers run past the end"},
        {"bad e_phentsize",
         [](const std::string& b, auto&) { return Edited(b, [](E x) { Put16(x, 42, 56); }); },
         "program headers of 56 bytes"},
    };
    TTempDir dir;
    for (const tDamage& c : cases) {
        // The same name is written again for each case, as Write truncates the old file.
        const std::string path = dir.Write("damaged.elf", c.Edit(good, l));
        ExpectRefused(path, c.Reason, c.Name);
    }
}

TEST(ElfSymbols, ARealProgramOfAnotherMachineIsRefusedNamingWhatItIs) {
    // This test's own program: a 64-bit little-endian ELF file of the machine that builds it.
    TTempDir dir;
    // /proc/self/exe leads to the running test program; its bytes are copied so that the message
    // can be checked against a path in the test's folder.
    const std::string path = dir.Write("host.elf", ReadFileBytes("/proc/self/exe"));
#if defined(__x86_64__)
    ExpectRefused(path, "not a 32-bit big-endian MIPS ELF file (it is 64-bit little-endian x86-64)",
                  "host");
#else
    // On other machines just the beginning is compared, up to the class, since byte order and
    // machine name vary.
    ExpectRefused(path, "not a 32-bit big-endian MIPS ELF file (it is 64-bit", "host");
#endif
}

// A missing file and a folder are failures of the file system and not of the contents, so they
// must come as TFileError, the type that the damaged files must not give.
TEST(ElfSymbols, FilesThatCannotBeOpenedAreFileErrors) {
    TTempDir dir;
    EXPECT_THROW(ReadElfSymbols(dir.File("missing.elf")), TFileError);
    EXPECT_THROW(ReadElfSymbols(dir.Path().string()), TFileError);
}

TEST(ElfSymbols, TheDynamicSymbolTableServesWhenThereIsNoOther) {
    std::string bytes = ReadFileBytes(FixturePath());
    const tLayout l = LayoutOf(bytes);
    // Only the section's type changes. The entries and their string table stay in place, so the
    // functions must come out the same.
    Put32(bytes, l.Section(l.SymtabIndex) + 4, 11 /* SHT_DYNSYM */);
    TTempDir dir;
    EXPECT_EQ(ReadElfSymbols(dir.Write("dynsym.elf", bytes)).Functions,
              ReadElfSymbols(FixturePath()).Functions);
}

// Counts too large for the ELF header are kept in section 0: the sections in its size, the program
// headers in its info (PN_XNUM in the header). Read so, the fixture is what it was.
TEST(ElfSymbols, CountsKeptInSectionZeroAreRead) {
    std::string bytes = ReadFileBytes(FixturePath());
    const tLayout l = LayoutOf(bytes);
    // The counts are taken before the header fields are overwritten below.
    const std::uint16_t sections = Get16(bytes, 48), programs = Get16(bytes, 44);
    ASSERT_GT(programs, 1u);
    Put16(bytes, 48, 0);
    // Byte 20 of a section header is sh_size and byte 28 sh_info; in section 0 they are free to
    // carry the two counts.
    Put32(bytes, l.Section(0) + 20, sections);
    // Unlike the section count, whose sign is 0, the program header count is marked as moved by
    // 0xFFFF.
    Put16(bytes, 44, 0xFFFF);
    Put32(bytes, l.Section(0) + 28, programs);
    TTempDir dir;
    const tElfSymbols read = ReadElfSymbols(dir.Write("counts.elf", bytes));
    const tElfSymbols fixture = ReadElfSymbols(FixturePath());
    EXPECT_EQ(read.Functions, fixture.Functions);
    EXPECT_EQ(read.Segments, fixture.Segments);
}

TEST(ElfSymbols, ASectionThatNoProgramHeaderLoadsIsNoSegmentButStillAHome) {
    std::string bytes = ReadFileBytes(FixturePath());
    const tLayout l = LayoutOf(bytes);
    const tReadelf readelf = Readelf(FixturePath());
    // The last load header, .ovl_c's, made a null one.
    const int last = readelf.Loads.rbegin()->first;
    // p_type is the first word of a program header. The map is ordered by index, so its last key
    // is the last LOAD header.
    Put32(bytes, l.Program(static_cast<std::size_t>(last)), 0 /* PT_NULL */);
    TTempDir dir;
    const tElfSymbols symbols = ReadElfSymbols(dir.Write("unloaded.elf", bytes));
    EXPECT_EQ(SegmentNames(symbols.Segments),
              (std::vector<std::string>{".boot", ".boot.data", ".ovl_a", ".ovl_b"}));
    // A function's home comes from its symbol's section number, which does not need the load
    // header, so the list of functions stays the same.
    EXPECT_EQ(symbols.Functions, ReadElfSymbols(FixturePath()).Functions);
    EXPECT_TRUE(std::any_of(symbols.Functions.begin(), symbols.Functions.end(),
                            [](const tElfFunction& f) { return f.Section == ".ovl_c"; }));

    // Without program headers at all, there are no segments.
    Put16(bytes, 44, 0);
    // e_phnum, at byte 44, is now 0, so no section can be matched to a load header.
    EXPECT_TRUE(ReadElfSymbols(dir.Write("unloaded.elf", bytes)).Segments.empty());
}

// Whatever a file is cut down to or whichever byte of its headers is spoilt, it is read or refused
// with a TCommandError; nothing else happens (run under the sanitizers, nothing is read outside
// it).
TEST(ElfSymbols, EveryCutAndEverySpoiltHeaderByteIsReadOrRefused) {
    const std::string good = ReadFileBytes(FixturePath());
    const tLayout l = LayoutOf(good);
    TTempDir dir;
    const std::string path = dir.File("spoilt.elf");
    // Writes the bytes and reads them back. Reading without an exception passes, as some spoilt
    // bytes do no damage; a TCommandError passes if its message is one line. A TFileError is
    // reported as a failure, and other exceptions end the test.
    const auto tryRead = [&](const std::string& bytes, const std::string& label) {
        dir.Write("spoilt.elf", bytes);
        try {
            ReadElfSymbols(path);
        } catch (const TFileError& e) {
            ADD_FAILURE() << label << ": " << e.Message();
        } catch (const TCommandError& e) {
            EXPECT_EQ(e.Message().find('\n'), std::string::npos) << label;
        }
    };
    // Steps of 7 share no factor with the field and entry sizes of 4, 16, 32 and 40 bytes, so the
    // cuts fall at changing places within them.
    for (std::size_t size = 0; size < good.size(); size += 7)
        tryRead(good.substr(0, size), "cut to " + std::to_string(size));
    // The places to spoil: the 52 bytes of the ELF header, then the program headers of 32 bytes
    // each, then everything from the section headers to the end of the file.
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 52; ++i)
        offsets.push_back(i);
    for (std::size_t i = l.PhOff; i < l.PhOff + 32u * Get16(good, 44); ++i)
        offsets.push_back(i);
    for (std::size_t i = l.ShOff; i < good.size(); ++i)
        offsets.push_back(i);
    // 0x00 clears a field's byte, 0xFF sets its bits, and 0x7F as a leading byte makes a large
    // value that is still positive when signed.
    for (const std::size_t at : offsets)
        for (const unsigned char value : {0x00, 0x7F, 0xFF}) {
            // A fresh copy for each value, so that one byte at a time is spoilt.
            std::string bytes = good;
            bytes[at] = static_cast<char>(value);
            tryRead(bytes, "byte " + std::to_string(at) + " = " + std::to_string(value));
        }
}

} // namespace

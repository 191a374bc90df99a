#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A J or JAL instruction as binutils' objdump disassembles it from an ELF file.
struct tObjdumpJump {
    std::uint32_t Address = 0; // RAM address of the instruction
    std::uint32_t Offset = 0;  // its load address: the ROM offset, for the fixtures' ld scripts
    std::uint32_t Word = 0;
    std::uint32_t Target = 0;
    std::string Kind;       // "J" or "JAL"
    std::string Function;   // the function the instruction lies in
    std::string TargetName; // the symbol objdump names at the target, or empty
};

// Every J and JAL of `elfPath` by `mips-linux-gnu-objdump -h -d`, in address order per section.
std::vector<tObjdumpJump> ObjdumpJumps(const std::string& elfPath);

// A section of an ELF file with contents in the file, as `mips-linux-gnu-objdump -h` lists it.
struct tObjdumpSection {
    std::string Name;
    std::uint32_t Size = 0, Ram = 0, Rom = 0; // Rom: its load address
};
// The sections of `elfPath` flagged CONTENTS and LOAD, in objdump's order.
std::vector<tObjdumpSection> ObjdumpLoadedSections(const std::string& elfPath);

std::string XrefDir();

// What make-xref.sh's own implementation gives for the fixture with each CIC's boot block, from
// xref-checksums.txt: the boot block's forced last word and the two checksum words.
struct tScriptChecksum {
    std::string Cic;
    std::uint32_t LastBootWord = 0, Word1 = 0, Word2 = 0;
};
std::vector<tScriptChecksum> ScriptChecksums();

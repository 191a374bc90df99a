#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The overlay fixture in tests/data/overlay (made by its make-overlay.sh): a main segment and three
// overlays linked at one RAM address, and what the linker's relocations say of it: every J and JAL
// with the function it names, and every function address stored in a word or made by a lui and a
// low instruction.
std::string OverlayDir();

// A J or JAL of the image, from expected-calls.tsv.
struct tExpectedCall {
    std::uint32_t Offset = 0; // file offset of the instruction
    std::string Kind;         // "J" or "JAL"
    std::uint32_t Target = 0; // the address it jumps to
    std::string Function;     // the function the relocation names
    std::string FunctionSection;
    std::string Caller; // the function of the site's own section that holds the site
    std::string CallerSection;
    bool operator==(const tExpectedCall&) const = default;
};

// A function's address in the image, from expected-refs.tsv: a word of data or of the header (PTR),
// or a lui and an addiu or ori (HILO).
struct tExpectedRef {
    std::string Kind;                      // "PTR" or "HILO"
    std::uint32_t Offset = 0;              // the word's file offset; for HILO the low instruction's
    std::optional<std::uint32_t> HiOffset; // for HILO, the lui's file offset
    std::uint32_t Address = 0;
    std::string Function;
    std::string FunctionSection;
    bool operator==(const tExpectedRef&) const = default;
};

// A section of the fixture's ELF with contents in the image, by binutils' objdump -h.
struct tOverlaySection {
    std::string Name;
    std::uint32_t Rom = 0; // its file offset in the image: the section's load address
    std::uint32_t Ram = 0;
    std::uint32_t Size = 0;
    bool operator==(const tOverlaySection&) const = default;
};

// The rows of the fixture's files in file order; a malformed line throws, naming file and line.
std::vector<tExpectedCall> ExpectedOverlayCalls();
std::vector<tExpectedRef> ExpectedOverlayRefs();
std::vector<tOverlaySection> OverlaySections();

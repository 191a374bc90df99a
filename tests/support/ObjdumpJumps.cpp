/*
 * Runs mips-linux-gnu-objdump on an ELF file and turns its text into records for tests to compare
 * with. Lines are matched whole against patterns, and one that fits none is passed over. A jump
 * takes its context from earlier lines: the section table gives the addresses, the disassembly
 * heading picks the section and the label gives the function. A failed objdump run throws. The
 * checksum list is read from a text file instead.
 */
#include "support/ObjdumpJumps.h"

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/Programs.h"

namespace {

struct tSection {
    std::uint32_t Vma = 0, Lma = 0;
};

// Keeps the low 32 bits, so an address printed sign-extended as ffffffff80000400 becomes
// 0x80000400.
std::uint32_t Hex(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoull(text, nullptr, 16));
}

} // namespace

std::vector<tObjdumpJump> ObjdumpJumps(const std::string& elfPath) {
    const tRunResult run = RunProgram({"mips-linux-gnu-objdump", "-h", "-d", elfPath});
    if (run.ExitCode != 0)
        throw std::runtime_error("objdump failed on " + elfPath + ": " + run.Err);
    // "  0 .text         00000190  80000400  00001000  00000400  2**4"
    const std::regex sectionLine(
        R"(^\s*\d+\s+(\S+)\s+[0-9a-f]{8}\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+[0-9a-f]{8}\s+2\*\*\d+\s*$)");
    // "Disassembly of section .text:"
    const std::regex disassemblyLine(R"(^Disassembly of section (\S+):\s*$)");
    // "80000400 <GameMain>:"
    const std::regex functionLine(R"(^([0-9a-f]+) <([^>]+)>:\s*$)");
    // "80000408:	0c00010c 	jal	80000430 <ReadCounter>"
    const std::regex jumpLine(
        R"(^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(j|jal)\s+([0-9a-f]+)(?:\s+<([^>+]+)>)?\s*$)");
    std::map<std::string, tSection> sections;
    tSection current;
    std::string function;
    std::vector<tObjdumpJump> out;
    std::istringstream in(run.Out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, sectionLine)) {
            sections[m[1]] = {Hex(m[2]), Hex(m[3])};
        } else if (std::regex_match(text, m, disassemblyLine)) {
            // objdump prints the -h table before the disassembly, so the section is known by now;
            // at() throws if it is not. Clearing the function keeps a jump ahead of the first
            // label from being credited to the previous section.
            current = sections.at(m[1]);
            function.clear();
        } else if (std::regex_match(text, m, functionLine)) {
            function = m[2];
        } else if (std::regex_match(text, m, jumpLine)) {
            tObjdumpJump jump;
            jump.Address = Hex(m[1]);
            // The distance into the section, added to its load address: 0x80000408 in a section
            // linked at 0x80000400 and loaded at 0x1000 gives 0x1008.
            jump.Offset = jump.Address - current.Vma + current.Lma;
            jump.Word = Hex(m[2]);
            jump.Kind = m[3] == "j" ? "J" : "JAL";
            jump.Target = Hex(m[4]);
            jump.Function = function;
            jump.TargetName = m[5];
            out.push_back(jump);
        }
    }
    return out;
}

std::string XrefDir() {
    return std::string(CALLSITE64_TEST_DATA) + "/xref";
}

std::vector<tScriptChecksum> ScriptChecksums() {
    std::ifstream in(XrefDir() + "/xref-checksums.txt");
    std::vector<tScriptChecksum> out;
    std::string cic, last, w1, w2;
    // Ends at the first group with fewer than four fields, so a file that cannot be opened gives
    // an empty list. The last three fields are hexadecimal.
    while (in >> cic >> last >> w1 >> w2)
        out.push_back({cic, static_cast<std::uint32_t>(std::stoul(last, nullptr, 16)),
                       static_cast<std::uint32_t>(std::stoul(w1, nullptr, 16)),
                       static_cast<std::uint32_t>(std::stoul(w2, nullptr, 16))});
    return out;
}

std::vector<tObjdumpSection> ObjdumpLoadedSections(const std::string& elfPath) {
    const tRunResult run = RunProgram({"mips-linux-gnu-objdump", "-h", elfPath});
    if (run.ExitCode != 0)
        throw std::runtime_error("objdump failed on " + elfPath + ": " + run.Err);
    // "  0 .main         00000650  80000400  00001000  000000c0  2**4", then its flags.
    const std::regex sectionLine(
        R"(^\s*\d+\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+([0-9a-f]{8})\s+[0-9a-f]{8}\s+2\*\*\d+\s*$)");
    std::vector<tObjdumpSection> out;
    std::optional<tObjdumpSection> pending;
    std::istringstream in(run.Out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, sectionLine)) {
            pending = tObjdumpSection{m[1], Hex(m[2]), Hex(m[3]), Hex(m[4])};
        } else if (pending) {
            // The flags stand on the line right after the section's own, so pending lasts for one
            // line only. A section without both flags, such as a usual .bss, is dropped.
            if (line.find("CONTENTS") != std::string::npos &&
                line.find("LOAD") != std::string::npos)
                out.push_back(*pending);
            pending.reset();
        }
    }
    return out;
}

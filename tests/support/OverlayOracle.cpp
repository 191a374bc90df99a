/*
 * Loads what the overlay fixture is known to contain, for tests to compare with. ReadTsv splits
 * the two tables into rows of a fixed field count, Hex admits a single spelling of a number, and
 * the callers turn rows into records; a row that breaks these rules throws. The sections come from
 * running objdump on the fixture's ELF at each call.
 */
#include "support/OverlayOracle.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/ObjdumpJumps.h"
#include "support/Programs.h"

namespace {

// The tab-separated fields of each line after the header line, checked for their count.
std::vector<std::vector<std::string>> ReadTsv(const std::string& path, std::size_t fields) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::vector<std::vector<std::string>> out;
    std::string line;
    std::getline(in, line); // the header line
    for (int number = 2; std::getline(in, line); ++number) {
        std::vector<std::string> row;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            // At the last field tab is npos, and substr clips the length to the end of the line.
            // Empty fields are kept: a trailing tab adds one, and a blank line counts as one
            // field.
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (row.size() != fields)
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " +
                                     std::to_string(row.size()) + " fields, not " +
                                     std::to_string(fields));
        out.push_back(std::move(row));
    }
    return out;
}

// "0x%08X", as the script writes every number.
std::uint32_t Hex(const std::string& text, const std::string& path) {
    // Checked first because stoul alone would take 0x400, or stop quietly at trailing text.
    static const std::regex form("0x[0-9A-F]{8}");
    if (!std::regex_match(text, form))
        throw std::runtime_error(path + ": \"" + text + "\" is no 0x%08X number");
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

} // namespace

std::string OverlayDir() {
    return std::string(CALLSITE64_TEST_DATA) + "/overlay";
}

std::vector<tExpectedCall> ExpectedOverlayCalls() {
    const std::string path = OverlayDir() + "/expected-calls.tsv";
    std::vector<tExpectedCall> out;
    for (const auto& f : ReadTsv(path, 7)) {
        if (f[1] != "J" && f[1] != "JAL")
            throw std::runtime_error(path + ": \"" + f[1] + "\" is no call kind");
        out.push_back({Hex(f[0], path), f[1], Hex(f[2], path), f[3], f[4], f[5], f[6]});
    }
    return out;
}

std::vector<tExpectedRef> ExpectedOverlayRefs() {
    const std::string path = OverlayDir() + "/expected-refs.tsv";
    std::vector<tExpectedRef> out;
    for (const auto& f : ReadTsv(path, 6)) {
        tExpectedRef ref{f[0], Hex(f[1], path), std::nullopt, Hex(f[3], path), f[4], f[5]};
        // HILO needs a number in the third field, as Hex rejects an empty one; PTR needs that
        // field empty and leaves HiOffset unset. Another kind throws.
        if (ref.Kind == "HILO")
            ref.HiOffset = Hex(f[2], path);
        else if (ref.Kind != "PTR" || !f[2].empty())
            throw std::runtime_error(path + ": a row of kind \"" + f[0] + "\" with hi_offset \"" +
                                     f[2] + "\"");
        out.push_back(std::move(ref));
    }
    return out;
}

std::vector<tOverlaySection> OverlaySections() {
    std::vector<tOverlaySection> out;
    // The two structs order their numbers differently, size first there and last here; as all are
    // 32-bit, a swap would still compile.
    for (const tObjdumpSection& s : ObjdumpLoadedSections(OverlayDir() + "/overlay.elf"))
        out.push_back({s.Name, s.Rom, s.Ram, s.Size});
    return out;
}

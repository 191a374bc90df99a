/*
 * Reads and writes Project64 symbol lines. Parsing cuts a line at its commas, then judges name,
 * address and type in that order; leaving early keeps the line's kind as it started. ReadPj64Lines
 * hands that parser to the shared line loop, while FormatPj64Symbols goes the other way and builds
 * one text of code lines.
 */
#include <span>
#include <string>
#include <string_view>

#include "io/Hex.h"
#include "symbols/SymbolFormats.h"
#include "symbols/SymbolReaders.h"

using namespace symbol_lines;

namespace {

bool IsPj64Type(std::string_view type) {
    static constexpr std::string_view Types[] = {"code",  "data",   "u8",  "u16", "u32",
                                                 "u64",   "s8",     "s16", "s32", "s64",
                                                 "float", "double", "v2",  "v3",  "v4"};
    for (std::string_view t : Types)
        if (t == type)
            return true;
    return false;
}

} // namespace

// Project64: ADDR,TYPE,NAME[,DESCRIPTION].
tSymbolLine ParsePj64Line(std::string_view line) {
    tSymbolLine out;
    // The first three commas; the description after the third may hold more.
    const std::size_t comma0 = FindByte(line, ',');
    if (comma0 == std::string_view::npos)
        return out;
    // Two commas are the least a line needs; the third is optional and only ends the name.
    const std::size_t comma1 = FindByte(line, ',', comma0 + 1);
    if (comma1 == std::string_view::npos)
        return out;
    const std::size_t comma2 = FindByte(line, ',', comma1 + 1);
    const std::size_t commas[3] = {comma0, comma1, comma2};
    const std::size_t found = comma2 == std::string_view::npos ? 2 : 3;
    // For "80001000,code,main,boot" the commas are at 8, 13 and 18, so the name is the 4
    // characters from 14.
    const std::size_t nameEnd = found == 3 ? commas[2] : line.size();
    std::string_view addr = line.substr(0, commas[0]);
    if (HasHexPrefix(addr))
        addr.remove_prefix(2);
    const std::string_view type = line.substr(commas[0] + 1, commas[1] - commas[0] - 1);
    out.Name = line.substr(commas[1] + 1, nameEnd - commas[1] - 1);
    if (out.Name.empty())
        return out;
    // Digits that fail to parse as an address may still be a number too big for it, so only
    // non-hexadecimal text ends the parse here.
    const bool fits = ParseHexAddress(addr, out.Address);
    if (!fits && !IsHexDigits(addr))
        return out;
    if (Is(type, "code"))
        out.Kind = tLineKind::Function;
    else if (IsPj64Type(type))
        out.Kind = tLineKind::Other;
    // Comes after the type check, so that a line of unknown type stays Invalid however large its
    // address.
    if (!fits && out.Kind != tLineKind::Invalid)
        out.Kind = tLineKind::TooLarge;
    return out;
}

void ReadPj64Lines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger) {
    ReadParsedLines(lines, rows, messenger,
                    [](std::string_view line) { return ParsePj64Line(line); });
}

std::string FormatPj64Symbols(std::span<const tNamedAddress> symbols) {
    CheckWritable(tSymbolFormat::Pj64, symbols);
    std::string out;
    // The view cuts off the "0x" and is used within the same statement, while the formatted offset
    // still exists.
    for (const tNamedAddress& s : symbols)
        out.append(std::string_view(FormatOffset(s.Address)).substr(2))
            .append(",code,")
            .append(s.Name)
            .append(1, '\n');
    return out;
}

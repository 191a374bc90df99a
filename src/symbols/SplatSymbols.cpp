#include <span>
#include <string>
#include <string_view>

#include "io/Hex.h"
#include "symbols/SymbolFormats.h"
#include "symbols/SymbolReaders.h"

using namespace symbol_lines;

namespace {

// A number as splat writes it: "0x" and hexadecimal digits, or decimal digits; an address may
// be sign-extended to 64 bits. A number of that shape out of range sets `tooLarge` and counts as
// read.
bool ParseNumber(std::string_view text, bool address, std::uint32_t& value, bool& tooLarge) {
    const bool hex = HasHexPrefix(text);
    const std::string_view digits = hex ? text.substr(2) : text;
    const bool read =
        address ? (hex ? ParseHexAddress(digits, value) : ParseDecimalAddress(digits, value))
                : (hex ? ParseHexDigits(digits, value) : ParseDecimal(digits, value));
    if (read)
        return true;
    if (!(hex ? IsHexDigits(digits) : IsDecimalDigits(digits)))
        return false;
    tooLarge = true;
    return true;
}

} // namespace

// splat: NAME = ADDR; // key:value ...
tSymbolLine ParseSplatLine(std::string_view line) {
    tSymbolLine out;
    if (IsComment(line)) {
        out.Kind = tLineKind::Skipped;
        return out;
    }
    const auto eq = FindByte(line, '=');
    if (eq == std::string_view::npos)
        return out;
    const auto semi = FindByte(line, ';', eq + 1);
    if (semi == std::string_view::npos)
        return out;
    out.Name = Trim(line.substr(0, eq));
    if (out.Name.empty() || FindSpace(out.Name, 0) != out.Name.size())
        return out;
    const std::string_view value = Trim(line.substr(eq + 1, semi - eq - 1));
    // A number too large for 32 bits makes the line TooLarge, once the rest of it is read.
    bool tooLarge = false;
    if (!ParseNumber(value, true, out.Address, tooLarge))
        return out;
    std::string_view rest = TrimLeft(line.substr(semi + 1));
    bool function = true, typed = false;
    if (!rest.empty()) {
        if (!IsComment(rest))
            return out;
        rest.remove_prefix(2);
        // The first type: attribute decides; rom:, size: and segment: say where the function
        // lies; tokens without a colon and other attributes are passed over.
        while (!(rest = TrimLeft(rest)).empty()) {
            const std::size_t n = FindSpace(rest, 0);
            const std::string_view token = rest.substr(0, n);
            rest.remove_prefix(n);
            if (StartsWith(token, "type:") && !typed) {
                function = Is(token.substr(5), "func");
                typed = true;
            } else if (StartsWith(token, "rom:") || StartsWith(token, "size:")) {
                const std::string_view number = token.substr(token.find(':') + 1);
                std::uint32_t v = 0;
                if (!ParseNumber(number, false, v, tooLarge))
                    return tSymbolLine{};
                if (token[0] == 'r')
                    out.RomOffset = v;
                else
                    out.Size = v;
            } else if (StartsWith(token, "segment:") && token.size() > 8) {
                out.Segment = token.substr(8);
            }
        }
    }
    out.Kind = tooLarge ? tLineKind::TooLarge : function ? tLineKind::Function : tLineKind::Other;
    return out;
}

void ReadSplatLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger) {
    ReadParsedLines(lines, rows, messenger,
                    [](std::string_view line) { return ParseSplatLine(line); });
}

std::string FormatSplatSymbols(std::span<const tNamedAddress> symbols) {
    CheckWritable(tSymbolFormat::Splat, symbols);
    std::string out;
    for (const tNamedAddress& s : symbols) {
        out.append(s.Name).append(" = ").append(FormatOffset(s.Address)).append("; // type:func");
        if (s.RomOffset)
            out.append(" rom:").append(FormatOffset(*s.RomOffset));
        if (s.Size != 0)
            out.append(" size:0x").append(HexDigits(s.Size));
        out.append(1, '\n');
    }
    return out;
}

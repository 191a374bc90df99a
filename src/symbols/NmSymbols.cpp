#include <array>
#include <string_view>

#include "symbols/SymbolReaders.h"

using namespace symbol_lines;

namespace {

// 8 or 16 hexadecimal digits.
bool IsNmNumber(std::string_view field) {
    return (field.size() == 8 || field.size() == 16) && IsHexDigits(field);
}

} // namespace

// nm: ADDR TYPE NAME (also ADDR SIZE TYPE NAME, as nm -S prints); `U name` lines and the
// `file.o:` lines before each file's symbols are skipped. The fields are split only as far as
// needed: the name, which is the rest of the line, is most of it.
tSymbolLine ParseNmLine(std::string_view line) {
    tSymbolLine out;
    const std::size_t at0 = SkipSpace(line, 0);
    if (at0 == line.size())
        return out;
    const std::string_view f0 = FieldAt(line, at0);
    const std::size_t at1 = SkipSpace(line, at0 + f0.size());
    if (at1 == line.size()) {
        if (f0.back() == ':' && at0 == 0)
            out.Kind = tLineKind::Skipped;
        return out;
    }
    const std::string_view f1 = FieldAt(line, at1);
    const std::size_t at2 = SkipSpace(line, at1 + f1.size());
    if (at2 == line.size()) {
        if (f0.size() == 1)
            out.Kind = tLineKind::Skipped;
        return out;
    }
    if (at0 != 0 || (f0.size() != 8 && f0.size() != 16))
        return out;
    // An address beyond 32 bits (other than a sign-extended one) or such a size makes the line
    // TooLarge, once its shape is known.
    bool tooLarge = false;
    if (!ParseHexAddress(f0, out.Address)) {
        if (!IsHexDigits(f0))
            return out;
        tooLarge = true;
    }
    std::string_view type = f1;
    std::size_t nameAt = at2;
    if (f1.size() == f0.size()) {
        const std::string_view f2 = FieldAt(line, at2);
        const std::size_t at3 = SkipSpace(line, at2 + f2.size());
        if (f2.size() == 1 && at3 < line.size() && IsNmNumber(f1)) {
            std::uint32_t size;
            tooLarge = tooLarge || !ParseHexDigits(f1, size);
            type = f2;
            nameAt = at3;
        }
    }
    // A letter, or "?" or "-" as nm prints for symbols of no known kind and debugging symbols.
    const char t = type[0];
    const bool knownType = (t >= 'A' && t <= 'Z') || (t >= 'a' && t <= 'z') || t == '?' || t == '-';
    if (type.size() != 1 || !knownType)
        return out;
    // A demangled name may hold spaces.
    out.Name = TrimRight(line.substr(nameAt));
    out.Kind = tooLarge                 ? tLineKind::TooLarge
               : (t == 'T' || t == 't') ? tLineKind::Function
                                        : tLineKind::Other;
    return out;
}

bool LooksLikeNm(std::string_view line) {
    const tLineKind kind = ParseNmLine(line).Kind;
    if (kind == tLineKind::Function || kind == tLineKind::Other || kind == tLineKind::TooLarge)
        return true;
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ')
        ++spaces;
    std::array<std::string_view, 3> f;
    return (spaces == 9 || spaces == 17) && SplitFields(line, f) == 2 && f[0].size() == 1;
}

void ReadNmLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger) {
    ReadParsedLines(lines, rows, messenger,
                    [](std::string_view line) { return ParseNmLine(line); });
}

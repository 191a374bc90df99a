#include "symbols/SymbolFormats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <sys/stat.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "io/Errors.h"
#include "io/InputFile.h"

namespace {

constexpr char CtrlZ = 26;

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsSpace(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && IsSpace(s[n - 1]))
        --n;
    return s.substr(0, n);
}

std::string_view Trim(std::string_view s) {
    return TrimRight(TrimLeft(s));
}

bool IsBlank(std::string_view s) {
    return TrimLeft(s).empty();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits, at least one; the value's low 32 bits.
bool ParseHexDigits(std::string_view digits, std::uint32_t& value) {
    if (digits.empty())
        return false;
    std::uint32_t v = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    value = v;
    return true;
}

bool HasHexPrefix(std::string_view s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// "0x" and hexadecimal digits.
bool ParsePrefixedHex(std::string_view s, std::uint32_t& value) {
    return HasHexPrefix(s) && ParseHexDigits(s.substr(2), value);
}

// Decimal digits, at least one; the value's low 32 bits (arithmetic modulo 2^32 keeps them).
bool ParseDecimal(std::string_view digits, std::uint32_t& value) {
    if (digits.empty())
        return false;
    std::uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10u + static_cast<std::uint32_t>(c - '0');
    }
    value = v;
    return true;
}

std::string OffsetText(std::uint32_t address) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text(10, '0');
    text[1] = 'x';
    for (int i = 0; i < 8; ++i)
        text[9 - i] = Digits[(address >> (4 * i)) & 15];
    return text;
}

bool IsLineEnd(char c) {
    return static_cast<unsigned char>(c) <= 26 && (c == '\r' || c == '\n' || c == CtrlZ);
}

// The first CR, LF or Ctrl-Z from `p`, or `end`: sixteen bytes at a time where the machine has
// SSE2, since this loop touches every byte of a file.
const char* FindLineEnd(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), z = _mm_set1_epi8(CtrlZ);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, z));
        if (const int mask = _mm_movemask_epi8(hit))
            return p + std::countr_zero(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && !IsLineEnd(*p))
        ++p;
    return p;
}

// Calls `onLine` with each line of `text` without its line end, until it returns false: a CR,
// an LF or a CR LF ends a line; a Ctrl-Z ends the input.
template <typename OnLine> void ForEachLine(std::string_view text, OnLine onLine) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end && *p != CtrlZ) {
        const char* e = FindLineEnd(p, end);
        if (!onLine(std::string_view(p, static_cast<std::size_t>(e - p))))
            return;
        p = e;
        if (p < end && *p == '\r') {
            ++p;
            if (p < end && *p == '\n')
                ++p;
        } else if (p < end && *p == '\n') {
            ++p;
        }
    }
}

// Splits at runs of spaces and tabs.
template <std::size_t N>
std::size_t SplitFields(std::string_view s, std::array<std::string_view, N>& fields) {
    std::size_t count = 0, i = 0;
    while (count < N) {
        while (i < s.size() && IsSpace(s[i]))
            ++i;
        if (i == s.size())
            break;
        const std::size_t start = i;
        while (i < s.size() && !IsSpace(s[i]))
            ++i;
        fields[count++] = s.substr(start, i - start);
    }
    return count;
}

enum class tLineKind { Function, Other, Skipped, Invalid };

struct tParsed {
    tLineKind Kind = tLineKind::Invalid;
    std::uint32_t Address = 0;
    std::string_view Name;
};

// Project64: ADDR,TYPE,NAME[,DESCRIPTION].
bool IsPj64Type(std::string_view type) {
    static constexpr std::string_view Types[] = {"code",  "data",   "u8",  "u16", "u32",
                                                 "u64",   "s8",     "s16", "s32", "s64",
                                                 "float", "double", "v2",  "v3",  "v4"};
    for (std::string_view t : Types)
        if (t == type)
            return true;
    return false;
}

tParsed ParsePj64Line(std::string_view line) {
    tParsed out;
    // The first three commas; the description after the third may hold more.
    std::size_t commas[3], found = 0;
    for (std::size_t i = 0; i < line.size() && found < 3; ++i)
        if (line[i] == ',')
            commas[found++] = i;
    if (found < 2)
        return out;
    const std::size_t nameEnd = found == 3 ? commas[2] : line.size();
    std::string_view addr = line.substr(0, commas[0]);
    if (HasHexPrefix(addr))
        addr.remove_prefix(2);
    const std::string_view type = line.substr(commas[0] + 1, commas[1] - commas[0] - 1);
    out.Name = line.substr(commas[1] + 1, nameEnd - commas[1] - 1);
    if (out.Name.empty() || !ParseHexDigits(addr, out.Address))
        return out;
    if (type == "code")
        out.Kind = tLineKind::Function;
    else if (IsPj64Type(type))
        out.Kind = tLineKind::Other;
    return out;
}

bool IsComment(std::string_view line) {
    const std::string_view t = TrimLeft(line);
    return t.size() >= 2 && t[0] == '/' && t[1] == '/';
}

// splat: NAME = ADDR; // key:value ...
tParsed ParseSplatLine(std::string_view line) {
    tParsed out;
    if (IsComment(line)) {
        out.Kind = tLineKind::Skipped;
        return out;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return out;
    const auto semi = line.find(';', eq + 1);
    if (semi == std::string_view::npos)
        return out;
    out.Name = Trim(line.substr(0, eq));
    if (out.Name.empty() ||
        std::find_if(out.Name.begin(), out.Name.end(), IsSpace) != out.Name.end())
        return out;
    const std::string_view value = Trim(line.substr(eq + 1, semi - eq - 1));
    if (!(HasHexPrefix(value) ? ParseHexDigits(value.substr(2), out.Address)
                              : ParseDecimal(value, out.Address)))
        return out;
    std::string_view rest = TrimLeft(line.substr(semi + 1));
    bool function = true;
    if (!rest.empty()) {
        if (!IsComment(rest))
            return out;
        rest.remove_prefix(2);
        // The first type: attribute decides; tokens without a colon are passed over.
        while (!(rest = TrimLeft(rest)).empty()) {
            std::size_t n = 0;
            while (n < rest.size() && !IsSpace(rest[n]))
                ++n;
            const std::string_view token = rest.substr(0, n);
            rest.remove_prefix(n);
            if (token.substr(0, 5) == "type:") {
                function = token.substr(5) == "func";
                break;
            }
        }
    }
    out.Kind = function ? tLineKind::Function : tLineKind::Other;
    return out;
}

bool IsNmAddress(std::string_view field) {
    std::uint32_t ignored;
    return (field.size() == 8 || field.size() == 16) && ParseHexDigits(field, ignored);
}

// nm: ADDR TYPE NAME (also ADDR SIZE TYPE NAME, as nm -S prints); `U name` lines and the
// `file.o:` lines before each file's symbols are skipped.
tParsed ParseNmLine(std::string_view line) {
    tParsed out;
    std::array<std::string_view, 4> f;
    const std::size_t n = SplitFields(line, f);
    if (n == 2 && f[0].size() == 1) {
        out.Kind = tLineKind::Skipped;
        return out;
    }
    if (n == 1 && f[0].back() == ':' && !IsSpace(line[0])) {
        out.Kind = tLineKind::Skipped;
        return out;
    }
    if (n < 3 || IsSpace(line[0]) || !IsNmAddress(f[0]))
        return out;
    std::size_t type = 1;
    if (f[1].size() == f[0].size() && n == 4 && f[2].size() == 1 && IsNmAddress(f[1]))
        type = 2;
    // A letter, or "?" or "-" as nm prints for symbols of no known kind and debugging symbols.
    const char t = f[type][0];
    if (f[type].size() != 1 ||
        !((t >= 'A' && t <= 'Z') || (t >= 'a' && t <= 'z') || t == '?' || t == '-'))
        return out;
    // The name is the rest of the line: a demangled name may hold spaces.
    const std::size_t nameAt = static_cast<std::size_t>(f[type + 1].data() - line.data());
    out.Name = TrimRight(line.substr(nameAt));
    ParseHexDigits(f[0], out.Address);
    out.Kind = (f[type][0] == 'T' || f[type][0] == 't') ? tLineKind::Function : tLineKind::Other;
    return out;
}

// The shape of an nm line for detection: a defined symbol, or an undefined one as nm prints it
// (a blank address of 8 or 16 characters, a space, the letter, the name).
bool LooksLikeNm(std::string_view line) {
    const tLineKind kind = ParseNmLine(line).Kind;
    if (kind == tLineKind::Function || kind == tLineKind::Other)
        return true;
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ')
        ++spaces;
    std::array<std::string_view, 3> f;
    return (spaces == 9 || spaces == 17) && SplitFields(line, f) == 2 && f[0].size() == 1;
}

bool IsMapMarker(std::string_view line) {
    const std::string_view t = TrimRight(line);
    return t == "Linker script and memory map" || t == "Memory Configuration";
}

bool EndsWithBss(std::string_view name) {
    if (name.size() < 3)
        return false;
    const std::string_view tail = name.substr(name.size() - 3);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(tail[0]) == 'b' && lower(tail[1]) == 's' && lower(tail[2]) == 's';
}

bool IsTextSection(std::string_view name) {
    return name == ".text" || name.substr(0, 6) == ".text.";
}

// Reads a map from its memory-map part on. Output sections start in the first column, input
// sections after one space; a name too long for its column stands alone, with the address and
// the rest on the next line.
class TMapReader {
public:
    TMapReader(tFormattedSymbols& out, TMessenger& messenger) : out_(out), messenger_(messenger) {}

    void Line(std::string_view line) {
        if (IsBlank(line)) {
            pending_ = tPending::None;
            return;
        }
        std::array<std::string_view, 6> f;
        const std::size_t n = SplitFields(line, f);
        if (!IsSpace(line[0])) {
            // An output section, or LOAD, OUTPUT(...) and the like.
            inText_ = false;
            pending_ = tPending::None;
            if (n == 1) {
                pending_ = tPending::Output;
                pendingName_ = f[0];
            } else if (HasHexPrefix(f[1])) {
                OutputSection(line, f[0], f, 1, n);
            }
            return;
        }
        if (line[0] == ' ' && line.size() > 1 && !IsSpace(line[1])) {
            // An input section, a fill or an input section pattern.
            pending_ = tPending::None;
            inText_ = false;
            if (f[0][0] == '*')
                return;
            if (n == 1) {
                pending_ = tPending::Input;
                inText_ = IsTextSection(f[0]);
            } else if (HasHexPrefix(f[1])) {
                std::uint32_t address, size;
                if (n < 3 || !ParsePrefixedHex(f[1], address) || !ParsePrefixedHex(f[2], size))
                    return Invalid(line);
                inText_ = IsTextSection(f[0]);
            }
            return;
        }
        // The address of a symbol, an assignment, or the rest of a wrapped section line.
        if (!HasHexPrefix(f[0]))
            return;
        std::uint32_t address;
        if (!ParsePrefixedHex(f[0], address))
            return Invalid(line);
        if (line.find('=') != std::string_view::npos)
            return;
        if (n == 1)
            return Invalid(line);
        if (HasHexPrefix(f[1])) {
            std::uint32_t size;
            if (!ParsePrefixedHex(f[1], size))
                return Invalid(line);
            if (pending_ == tPending::Output)
                OutputSection(line, pendingName_, f, 0, n);
            pending_ = tPending::None;
            return;
        }
        pending_ = tPending::None;
        if (n != 2)
            return Invalid(line);
        if (inText_)
            out_.Rows.push_back({OffsetText(address), std::string(f[1])});
    }

private:
    enum class tPending { None, Output, Input };

    void Invalid(std::string_view line) {
        messenger_.ShowMessage(std::string(InvalidSymbolPrefix).append(line));
    }

    // f[at] is the address, f[at + 1] the size, then perhaps "load address ADDR".
    template <std::size_t N>
    void OutputSection(std::string_view line, std::string_view name,
                       const std::array<std::string_view, N>& f, std::size_t at, std::size_t n) {
        tMapSegment s;
        if (n < at + 2 || !ParsePrefixedHex(f[at], s.RamAddress) ||
            !ParsePrefixedHex(f[at + 1], s.Size))
            return Invalid(line);
        if (n < at + 5 || f[at + 2] != "load" || f[at + 3] != "address")
            return;
        if (!ParsePrefixedHex(f[at + 4], s.RomOffset))
            return Invalid(line);
        if (s.Size == 0 || EndsWithBss(name))
            return;
        s.Name = std::string(name);
        out_.Segments.push_back(std::move(s));
    }

    tFormattedSymbols& out_;
    TMessenger& messenger_;
    tPending pending_ = tPending::None;
    std::string_view pendingName_;
    bool inText_ = false;
};

void ReadMap(std::string_view text, tFormattedSymbols& out, TMessenger& messenger) {
    // The discarded input sections come before the memory map: start after its heading.
    std::size_t start = 0;
    std::size_t at = 0;
    ForEachLine(text, [&](std::string_view line) {
        at = static_cast<std::size_t>(line.data() - text.data()) + line.size();
        if (TrimRight(line) == "Linker script and memory map") {
            start = at;
            return false;
        }
        return true;
    });
    TMapReader reader(out, messenger);
    ForEachLine(text.substr(start), [&](std::string_view line) {
        reader.Line(line);
        return true;
    });
}

[[noreturn]] void RaiseUnwritable(tSymbolFormat format, std::size_t index,
                                  const tNamedAddress& symbol, const char* reason) {
    std::string name;
    for (char c : symbol.Name) {
        if (c == '\r')
            name += "\\r";
        else if (c == '\n')
            name += "\\n";
        else if (c == CtrlZ)
            name += "\\x1A";
        else
            name += c;
    }
    throw TCommandError("Cannot write row " + std::to_string(index + 1) + ", " +
                        OffsetText(symbol.Address) + " \"" + name + "\", as a " +
                        std::string(SymbolFormatTitle(format)) + " symbol file: " + reason);
}

} // namespace

std::string_view SymbolFormatName(tSymbolFormat format) {
    switch (format) {
    case tSymbolFormat::Cod:
        return "cod";
    case tSymbolFormat::Pj64:
        return "pj64";
    case tSymbolFormat::Splat:
        return "splat";
    case tSymbolFormat::Nm:
        return "nm";
    case tSymbolFormat::Map:
        return "map";
    }
    return "cod";
}

std::optional<tSymbolFormat> SymbolFormatFromName(std::string_view name) {
    for (tSymbolFormat f : {tSymbolFormat::Cod, tSymbolFormat::Pj64, tSymbolFormat::Splat,
                            tSymbolFormat::Nm, tSymbolFormat::Map})
        if (SymbolFormatName(f) == name)
            return f;
    return std::nullopt;
}

std::string_view SymbolFormatTitle(tSymbolFormat format) {
    switch (format) {
    case tSymbolFormat::Cod:
        return "COD";
    case tSymbolFormat::Pj64:
        return "Project64";
    case tSymbolFormat::Splat:
        return "splat";
    case tSymbolFormat::Nm:
        return "nm";
    case tSymbolFormat::Map:
        return "GNU ld map";
    }
    return "COD";
}

tSymbolFormat DetectSymbolFormat(std::string_view text) {
    bool map = false;
    ForEachLine(text, [&](std::string_view line) {
        map = IsMapMarker(line);
        return !map;
    });
    if (map)
        return tSymbolFormat::Map;
    std::optional<tSymbolFormat> found;
    ForEachLine(text, [&](std::string_view line) {
        if (IsBlank(line) || IsComment(line))
            return true;
        std::array<std::string_view, 2> f;
        if (LooksLikeNm(line))
            found = tSymbolFormat::Nm;
        else if (ParseSplatLine(line).Kind != tLineKind::Invalid)
            found = tSymbolFormat::Splat;
        else if (ParsePj64Line(line).Kind != tLineKind::Invalid)
            found = tSymbolFormat::Pj64;
        else if (!IsSpace(line[0]) && SplitFields(line, f) == 1 && f[0].back() == ':')
            return true; // the name of a file, which nm prints before its symbols
        else
            found = tSymbolFormat::Cod;
        return false;
    });
    return found.value_or(tSymbolFormat::Cod);
}

tFormattedSymbols ReadFormattedSymbols(std::string_view text, tSymbolFormat format,
                                       TMessenger& messenger) {
    tFormattedSymbols out;
    out.Format = format;
    auto invalid = [&](std::string_view line) {
        messenger.ShowMessage(std::string(InvalidSymbolPrefix).append(line));
    };
    // Symbol lines are rarely shorter than 24 bytes; room that is not used is never touched.
    out.Rows.reserve(std::min<std::size_t>(text.size() / 24, 1u << 20));
    switch (format) {
    case tSymbolFormat::Cod:
        ForEachLine(text, [&](std::string_view line) {
            if (IsValidSymbolLine(line))
                out.Rows.push_back(SplitSymbolLine(line));
            else
                invalid(line);
            return true;
        });
        break;
    case tSymbolFormat::Pj64:
    case tSymbolFormat::Splat:
    case tSymbolFormat::Nm: {
        auto parse = format == tSymbolFormat::Pj64    ? ParsePj64Line
                     : format == tSymbolFormat::Splat ? ParseSplatLine
                                                      : ParseNmLine;
        ForEachLine(text, [&](std::string_view line) {
            if (IsBlank(line))
                return true;
            const tParsed p = parse(line);
            if (p.Kind == tLineKind::Function) {
                tRow& row = out.Rows.emplace_back();
                row.Caption = OffsetText(p.Address);
                row.Detail.assign(p.Name);
            } else if (p.Kind == tLineKind::Invalid)
                invalid(line);
            return true;
        });
        break;
    }
    case tSymbolFormat::Map:
        ReadMap(text, out, messenger);
        break;
    }
    return out;
}

std::string ReadSymbolText(const std::string& path) {
    TInputFile file(path);
    std::string text;
    if (file.Size() > 0)
        text.reserve(static_cast<std::size_t>(file.Size()));
    // Read in blocks until the end, so that a file that grows or shrinks meanwhile is read as it
    // then is.
    constexpr std::size_t Block = 256 * 1024;
    for (;;) {
        const std::size_t old = text.size();
        text.resize(old + Block);
        const std::size_t n = file.Read(text.data() + old, Block);
        text.resize(old + n);
        if (n < Block)
            break;
    }
    return text;
}

tFormattedSymbols ReadFormattedSymbolFile(const std::string& path,
                                          std::optional<tSymbolFormat> format,
                                          TMessenger& messenger) {
    const std::string text = ReadSymbolText(path);
    return ReadFormattedSymbols(text, format.value_or(DetectSymbolFormat(text)), messenger);
}

void CheckWritable(tSymbolFormat format, std::span<const tNamedAddress> symbols) {
    if (format == tSymbolFormat::Nm || format == tSymbolFormat::Map)
        throw TCommandError("Cannot write a " + std::string(SymbolFormatTitle(format)) +
                            " file: it is only read");
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const tNamedAddress& s = symbols[i];
        const std::string_view name = s.Name;
        if (name.find_first_of(std::string_view("\r\n\x1A", 3)) != std::string_view::npos)
            RaiseUnwritable(format, i, s, "its name holds a line end or a Ctrl-Z");
        if (format == tSymbolFormat::Pj64) {
            if (name.empty())
                RaiseUnwritable(format, i, s, "its name is empty");
            if (name.find(',') != std::string_view::npos)
                RaiseUnwritable(format, i, s, "its name holds a comma");
        } else if (format == tSymbolFormat::Splat) {
            if (name.empty())
                RaiseUnwritable(format, i, s, "its name is empty");
            if (name.find_first_of(" \t=") != std::string_view::npos)
                RaiseUnwritable(format, i, s, "its name holds white space or \"=\"");
            if (name.substr(0, 2) == "//")
                RaiseUnwritable(format, i, s, "its name begins with \"//\"");
        }
    }
}

std::string FormatPj64Symbols(std::span<const tNamedAddress> symbols) {
    CheckWritable(tSymbolFormat::Pj64, symbols);
    std::string out;
    for (const tNamedAddress& s : symbols)
        out.append(std::string_view(OffsetText(s.Address)).substr(2))
            .append(",code,")
            .append(s.Name)
            .append(1, '\n');
    return out;
}

std::string FormatSplatSymbols(std::span<const tNamedAddress> symbols) {
    CheckWritable(tSymbolFormat::Splat, symbols);
    std::string out;
    for (const tNamedAddress& s : symbols)
        out.append(s.Name).append(" = ").append(OffsetText(s.Address)).append("; // type:func\n");
    return out;
}

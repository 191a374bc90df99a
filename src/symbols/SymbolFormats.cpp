#include "symbols/SymbolFormats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>

#include <sys/stat.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "io/Errors.h"
#include "io/InputFile.h"
#include "symbols/ElfSymbols.h"
#include "symbols/SymbolLines.h"

namespace {

constexpr char CtrlZ = 26;

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

// Every line that the readers below look at lies in memory with at least this many readable
// bytes after its end (see TTextLines and TFileLines), so that a scan may load sixteen bytes
// wherever it is in a line and drop those past the end, rather than take a byte and a branch at
// a time: the fields of symbol lines are short and of every length, which a branch mispredicts.
constexpr std::size_t LinePadding = SymbolLinePadding;

#ifdef __SSE2__
// One bit for each of the sixteen bytes at `p` that is a space or a tab.
unsigned SpaceBits(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
}

unsigned ByteBits(const char* p, char c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

// The index of the first byte of a line from `at` on that is not white space, or its size.
std::size_t SkipSpace(std::string_view s, std::size_t at) {
#ifdef __SSE2__
    // No white space, or one space, as between most fields, are taken at once.
    if (at < s.size() && !IsSpace(s[at]))
        return at;
    if (at + 1 < s.size() && !IsSpace(s[at + 1]))
        return at + 1;
    for (; at < s.size(); at += 16)
        if (const unsigned bits = ~SpaceBits(s.data() + at) & 0xFFFFu)
            return std::min(at + static_cast<std::size_t>(std::countr_zero(bits)), s.size());
    return s.size();
#else
    while (at < s.size() && IsSpace(s[at]))
        ++at;
    return at;
#endif
}

// The index of the first space or tab of a line from `at` on, or its size.
std::size_t FindSpace(std::string_view s, std::size_t at) {
#ifdef __SSE2__
    for (; at < s.size(); at += 16)
        if (const unsigned bits = SpaceBits(s.data() + at))
            return std::min(at + static_cast<std::size_t>(std::countr_zero(bits)), s.size());
    return s.size();
#else
    while (at < s.size() && !IsSpace(s[at]))
        ++at;
    return at;
#endif
}

// The index of the first space, tab or `c` of a line, or its size.
std::size_t FindSpaceOr(std::string_view s, char c) {
#ifdef __SSE2__
    for (std::size_t at = 0; at < s.size(); at += 16)
        if (const unsigned bits = SpaceBits(s.data() + at) | ByteBits(s.data() + at, c))
            return std::min(at + static_cast<std::size_t>(std::countr_zero(bits)), s.size());
    return s.size();
#else
    std::size_t at = 0;
    while (at < s.size() && !IsSpace(s[at]) && s[at] != c)
        ++at;
    return at;
#endif
}

// The index of the first `c` of a line from `at` on, or npos.
std::size_t FindByte(std::string_view s, char c, std::size_t at = 0) {
#ifdef __SSE2__
    for (; at < s.size(); at += 16)
        if (const unsigned bits = ByteBits(s.data() + at, c)) {
            const std::size_t i = at + static_cast<std::size_t>(std::countr_zero(bits));
            return i < s.size() ? i : std::string_view::npos;
        }
    return std::string_view::npos;
#else
    return s.find(c, at);
#endif
}

inline std::string_view TrimLeft(std::string_view s) {
    return s.substr(SkipSpace(s, 0));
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
    return SkipSpace(s, 0) == s.size();
}

// The bytes of `word` at `p`, compared one by one: for words this short that beats a call to
// memcmp, which the compiler would otherwise make.
template <std::size_t N> bool SameBytes(const char* p, const char (&word)[N]) {
    bool same = true;
    for (std::size_t i = 0; i + 1 < N; ++i)
        same &= p[i] == word[i];
    return same;
}

template <std::size_t N> bool Is(std::string_view s, const char (&word)[N]) {
    return s.size() == N - 1 && SameBytes(s.data(), word);
}

template <std::size_t N> bool StartsWith(std::string_view s, const char (&word)[N]) {
    return s.size() >= N - 1 && SameBytes(s.data(), word);
}

// The value of each hexadecimal digit, -1 for any other byte: a table, since the digits of
// addresses are as often letters as numbers and a branch on them would mispredict.
constexpr std::array<std::int8_t, 256> HexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1);
    return t;
}();

// Hexadecimal digits, at least one; the value's low 32 bits. Addresses have 8 or 16 digits:
// those are checked sixteen at a time and their last eight converted at once.
bool ParseHexDigits(std::string_view digits, std::uint32_t& value) {
    if (digits.empty())
        return false;
#ifdef __SSE2__
    if (digits.size() >= 8 && digits.size() <= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits.data()));
        const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                            _mm_cmpgt_epi8(_mm_set1_epi8('9' + 1), v));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                             _mm_cmpgt_epi8(_mm_set1_epi8('f' + 1), lower));
        const auto hex = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
        const unsigned want = (1u << digits.size()) - 1;
        if ((hex & want) != want)
            return false;
        std::uint64_t x;
        std::memcpy(&x, digits.data() + digits.size() - 8, 8);
        // Each byte its digit's value (a letter has bit 6 set and its low bits one to six),
        // then pairs, quads and the eight joined, the first digit highest.
        x = (x & 0x0F0F0F0F0F0F0F0Full) + ((x >> 6) & 0x0101010101010101ull) * 9;
        x = ((x & 0x000F000F000F000Full) << 4) | ((x >> 8) & 0x000F000F000F000Full);
        x = ((x & 0x000000FF000000FFull) << 8) | ((x >> 16) & 0x000000FF000000FFull);
        value = static_cast<std::uint32_t>(((x & 0xFFFF) << 16) | ((x >> 32) & 0xFFFF));
        return true;
    }
#endif
    std::uint32_t v = 0;
    for (char c : digits) {
        const int d = HexValues[static_cast<unsigned char>(c)];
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

// "0x" and the eight upper-case hexadecimal digits of `address`.
using tOffsetText = std::array<char, 10>;

void WriteOffsetText(std::uint32_t address, tOffsetText& text) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < 8; ++i)
        text[9 - i] = Digits[(address >> (4 * i)) & 15];
}

std::string OffsetText(std::uint32_t address) {
    tOffsetText text;
    WriteOffsetText(address, text);
    return std::string(text.data(), text.size());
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

// The lines of a text in memory, without their line ends: a CR, an LF or a CR LF ends a line;
// a Ctrl-Z ends the input.
class TTextLines {
public:
    explicit TTextLines(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

    // The next line, valid until the next call; false at the end of the input.
    bool Next(std::string_view& line) {
        if (p_ == end_ || *p_ == CtrlZ)
            return false;
        const char* e = FindLineEnd(p_, end_);
        line = std::string_view(p_, static_cast<std::size_t>(e - p_));
        if (static_cast<std::size_t>(end_ - e) < LinePadding) {
            // Too near the end of the text for its padding: read from a copy.
            last_.assign(line);
            last_.append(LinePadding, '\0');
            line = std::string_view(last_.data(), line.size());
        }
        p_ = e;
        if (p_ < end_ && *p_ == '\r') {
            ++p_;
            if (p_ < end_ && *p_ == '\n')
                ++p_;
        } else if (p_ < end_ && *p_ == '\n') {
            ++p_;
        }
        return true;
    }

private:
    const char* p_;
    const char* end_;
    std::string last_;
};

// The same lines of a file, read in blocks through one buffer that is reused, so that a big
// file is never all in memory: touching fresh pages costs more than reading lines. The buffer
// has the lines' padding after its end.
class TFileLines {
public:
    explicit TFileLines(TInputFile& file)
        : file_(file), buffer_(std::make_unique<char[]>(BlockSize + LinePadding)),
          capacity_(BlockSize) {}

    // The next line, valid until the next call; false at the end of the input.
    bool Next(std::string_view& line) {
        std::size_t scanned = 0; // bytes of the line known to hold no line end
        for (;;) {
            const char* const p = buffer_.get() + pos_;
            const char* const end = buffer_.get() + size_;
            if (p < end) {
                if (*p == CtrlZ)
                    return false;
                const char* const e = FindLineEnd(p + scanned, end);
                // A CR at the end of the block may be the first half of a CR LF.
                if (e == end ? eof_ : *e != '\r' || e + 1 < end || eof_) {
                    line = std::string_view(p, static_cast<std::size_t>(e - p));
                    pos_ = static_cast<std::size_t>(e - buffer_.get());
                    if (e < end && *e == '\r') {
                        if (++pos_ < size_ && buffer_[pos_] == '\n')
                            ++pos_;
                    } else if (e < end && *e == '\n') {
                        ++pos_;
                    }
                    return true;
                }
                scanned = static_cast<std::size_t>(e - p);
            } else if (eof_) {
                return false;
            }
            Refill();
        }
    }

private:
    static constexpr std::size_t BlockSize = 64 * 1024;

    // Moves the unread part to the front (doubling the buffer for a line longer than it) and
    // reads after it until the buffer is full or the file ends.
    void Refill() {
        const std::size_t keep = size_ - pos_;
        if (keep == capacity_) {
            auto bigger = std::make_unique<char[]>(2 * capacity_ + LinePadding);
            std::memcpy(bigger.get(), buffer_.get(), keep);
            buffer_ = std::move(bigger);
            capacity_ *= 2;
        } else if (pos_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, keep);
        }
        pos_ = 0;
        size_ = keep;
        const std::size_t want = capacity_ - size_;
        const std::size_t n = file_.Read(buffer_.get() + size_, want);
        size_ += n;
        eof_ = n < want;
    }

    TInputFile& file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    bool eof_ = false;
};

// Splits at runs of spaces and tabs.
template <std::size_t N>
std::size_t SplitFields(std::string_view s, std::array<std::string_view, N>& fields) {
    std::size_t count = 0, i = 0;
    while (count < N) {
        i = SkipSpace(s, i);
        if (i == s.size())
            break;
        const std::size_t start = i;
        i = FindSpace(s, i);
        fields[count++] = s.substr(start, i - start);
    }
    return count;
}

using tParsed = tParsedLine;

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
    const std::size_t comma0 = FindByte(line, ',');
    if (comma0 == std::string_view::npos)
        return out;
    const std::size_t comma1 = FindByte(line, ',', comma0 + 1);
    if (comma1 == std::string_view::npos)
        return out;
    const std::size_t comma2 = FindByte(line, ',', comma1 + 1);
    const std::size_t commas[3] = {comma0, comma1, comma2};
    const std::size_t found = comma2 == std::string_view::npos ? 2 : 3;
    const std::size_t nameEnd = found == 3 ? commas[2] : line.size();
    std::string_view addr = line.substr(0, commas[0]);
    if (HasHexPrefix(addr))
        addr.remove_prefix(2);
    const std::string_view type = line.substr(commas[0] + 1, commas[1] - commas[0] - 1);
    out.Name = line.substr(commas[1] + 1, nameEnd - commas[1] - 1);
    if (out.Name.empty() || !ParseHexDigits(addr, out.Address))
        return out;
    if (Is(type, "code"))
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
    if (!(HasHexPrefix(value) ? ParseHexDigits(value.substr(2), out.Address)
                              : ParseDecimal(value, out.Address)))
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
                std::uint32_t v;
                if (!(HasHexPrefix(number) ? ParseHexDigits(number.substr(2), v)
                                           : ParseDecimal(number, v)))
                    return tParsed{};
                if (token[0] == 'r')
                    out.RomOffset = v;
                else
                    out.Size = v;
            } else if (StartsWith(token, "segment:") && token.size() > 8) {
                out.Segment = token.substr(8);
            }
        }
    }
    out.Kind = function ? tLineKind::Function : tLineKind::Other;
    return out;
}

bool ParseNmAddress(std::string_view field, std::uint32_t& value) {
    return (field.size() == 8 || field.size() == 16) && ParseHexDigits(field, value);
}

// The field that begins at `at` (not white space), up to the next white space.
std::string_view FieldAt(std::string_view s, std::size_t at) {
    return s.substr(at, FindSpace(s, at) - at);
}

// nm: ADDR TYPE NAME (also ADDR SIZE TYPE NAME, as nm -S prints); `U name` lines and the
// `file.o:` lines before each file's symbols are skipped. The fields are split only as far as
// needed: the name, which is the rest of the line, is most of it.
tParsed ParseNmLine(std::string_view line) {
    tParsed out;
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
    if (at0 != 0 || !ParseNmAddress(f0, out.Address))
        return out;
    std::string_view type = f1;
    std::size_t nameAt = at2;
    if (f1.size() == f0.size()) {
        const std::string_view f2 = FieldAt(line, at2);
        const std::size_t at3 = SkipSpace(line, at2 + f2.size());
        std::uint32_t ignored;
        if (f2.size() == 1 && at3 < line.size() && ParseNmAddress(f1, ignored)) {
            type = f2;
            nameAt = at3;
        }
    }
    // A letter, or "?" or "-" as nm prints for symbols of no known kind and debugging symbols.
    const char t = type[0];
    if (type.size() != 1 ||
        !((t >= 'A' && t <= 'Z') || (t >= 'a' && t <= 'z') || t == '?' || t == '-'))
        return out;
    // A demangled name may hold spaces.
    out.Name = TrimRight(line.substr(nameAt));
    out.Kind = (t == 'T' || t == 't') ? tLineKind::Function : tLineKind::Other;
    return out;
}

// The common shapes of line, read by a quick way: true with the row of a function line, false
// (with `out` left as it was) for every line that is to be read in full. Never true for a line
// that the full reading does not read as the same function row.

// ADDR,code,NAME with eight digits (and perhaps a description).
bool ParseCommonPj64Line(std::string_view line, tParsed& out) {
    std::uint32_t address;
    // Eight hexadecimal digits hold no comma, nor a "0x" prefix.
    if (line.size() < 15 || !SameBytes(line.data() + 8, ",code,") ||
        !ParseHexDigits(line.substr(0, 8), address))
        return false;
    const std::size_t end = FindByte(line, ',', 14);
    const std::string_view name =
        line.substr(14, end == std::string_view::npos ? std::string_view::npos : end - 14);
    if (name.empty())
        return false;
    out = {tLineKind::Function, address, name};
    return true;
}

// NAME = 0xADDR; with eight digits, alone or followed by a comment whose first word is
// "type:func", as splat writes them.
bool ParseCommonSplatLine(std::string_view line, tParsed& out) {
    // The name ends at the first space, with no "=" or tab before it; then " = 0x", the digits
    // and the ";". That "=" is the line's first, and that ";" the first after it.
    const std::size_t n = FindSpaceOr(line, '=');
    constexpr std::size_t Value = 14; // " = 0xADDR;"
    if (n == 0 || line.size() < n + Value || !SameBytes(line.data() + n, " = 0x") ||
        line[n + Value - 1] != ';' || (line[0] == '/' && line[1] == '/'))
        return false;
    std::uint32_t address;
    if (!ParseHexDigits(line.substr(n + 5, 8), address))
        return false;
    const std::string_view rest = line.substr(n + Value);
    if (!rest.empty()) {
        // Only the type: more attributes may say where the function lies.
        constexpr std::size_t Comment = 13; // " // type:func"
        if (rest.size() < Comment || !SameBytes(rest.data(), " // type:func") ||
            !IsBlank(rest.substr(Comment)))
            return false;
    }
    out = {tLineKind::Function, address, line.substr(0, n)};
    return true;
}

// ADDR T NAME with 8 or 16 digits, one space between the fields, as nm prints a function.
bool ParseCommonNmLine(std::string_view line, tParsed& out) {
    for (const std::size_t digits : {std::size_t{16}, std::size_t{8}}) {
        if (line.size() > digits + 3 && line[digits] == ' ' &&
            (line[digits + 1] == 'T' || line[digits + 1] == 't') && line[digits + 2] == ' ' &&
            !IsSpace(line[digits + 3])) {
            std::uint32_t address;
            if (!ParseHexDigits(line.substr(0, digits), address))
                return false;
            out = {tLineKind::Function, address, TrimRight(line.substr(digits + 3))};
            return true;
        }
    }
    return false;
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
    return Is(t, "Linker script and memory map") || Is(t, "Memory Configuration");
}

bool EndsWithBss(std::string_view name) {
    if (name.size() < 3)
        return false;
    const std::string_view tail = name.substr(name.size() - 3);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(tail[0]) == 'b' && lower(tail[1]) == 's' && lower(tail[2]) == 's';
}

bool IsTextSection(std::string_view name) {
    return Is(name, ".text") || StartsWith(name, ".text.");
}

// Where the rows go: a vector of rows, or a table's pools through Stage.
class TRowVectorSink {
public:
    TRowVectorSink(std::vector<tRow>& rows, std::vector<tRowHome>& homes)
        : rows_(rows), homes_(homes) {}
    void Reserve(std::size_t rows) { rows_.reserve(rows_.size() + rows); }
    void Row(std::string_view caption, std::string_view detail) {
        tRow& row = rows_.emplace_back();
        row.Caption.assign(caption);
        row.Detail.assign(detail);
        if (!homes_.empty())
            homes_.emplace_back();
    }
    // A row with the offset text of `address`.
    void Function(std::uint32_t address, std::string_view name) {
        tOffsetText caption;
        WriteOffsetText(address, caption);
        Row(std::string_view(caption.data(), caption.size()), name);
    }
    void Function(std::uint32_t address, std::string_view name, tRowHome home) {
        Function(address, name);
        if (home.Empty())
            return;
        homes_.resize(rows_.size());
        homes_.back() = std::move(home);
    }

private:
    std::vector<tRow>& rows_;
    std::vector<tRowHome>& homes_; // empty until a row has a home
};

class TTableSink {
public:
    TTableSink(TSortedRowList& table, std::vector<tRowHome>& homes)
        : table_(table), homes_(homes) {}
    void Reserve(std::size_t rows) { table_.Reserve(rows); }
    void Row(std::string_view caption, std::string_view detail) { table_.Stage(caption, detail); }
    void Function(std::uint32_t address, std::string_view name) {
        table_.Stage(TCaptionCollator::tOffsetOf{address}, name);
    }
    // The row's tag names its home.
    void Function(std::uint32_t address, std::string_view name, tRowHome home) {
        if (home.Empty())
            return Function(address, name);
        homes_.push_back(std::move(home));
        table_.Stage(TCaptionCollator::tOffsetOf{address}, name,
                     static_cast<std::uint32_t>(homes_.size()));
    }

private:
    TSortedRowList& table_;
    std::vector<tRowHome>& homes_;
};

tRowHome HomeOf(const tParsed& p) {
    return {std::string(p.Segment), p.RomOffset, p.Size};
}

void ShowInvalid(TMessenger& messenger, std::string_view line) {
    messenger.ShowMessage(std::string(InvalidSymbolPrefix).append(line));
}

// Reads a map from its memory-map part on. Output sections start in the first column, input
// sections after one space; a name too long for its column stands alone, with the address and
// the rest on the next line.
template <typename Sink> class TMapReader {
public:
    TMapReader(Sink& sink, TMessenger& messenger, std::vector<tMapSegment>& segments)
        : sink_(sink), messenger_(messenger), segments_(segments) {}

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
            output_.clear();
            if (n == 1) {
                pending_ = tPending::Output;
                // Kept as a copy: the line it lies in may be gone with the next.
                pendingName_.assign(f[0]);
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
                    return ShowInvalid(messenger_, line);
                inText_ = IsTextSection(f[0]);
            }
            return;
        }
        // The address of a symbol, an assignment, or the rest of a wrapped section line.
        if (!HasHexPrefix(f[0]))
            return;
        std::uint32_t address;
        if (!ParsePrefixedHex(f[0], address))
            return ShowInvalid(messenger_, line);
        if (FindByte(line, '=') != std::string_view::npos)
            return;
        if (n == 1)
            return ShowInvalid(messenger_, line);
        if (HasHexPrefix(f[1])) {
            std::uint32_t size;
            if (!ParsePrefixedHex(f[1], size))
                return ShowInvalid(messenger_, line);
            if (pending_ == tPending::Output)
                OutputSection(line, pendingName_, f, 0, n);
            pending_ = tPending::None;
            return;
        }
        pending_ = tPending::None;
        if (n != 2)
            return ShowInvalid(messenger_, line);
        if (inText_) {
            if (output_.empty())
                sink_.Function(address, f[1]);
            else
                sink_.Function(address, f[1], tRowHome{output_, std::nullopt, 0});
        }
    }

private:
    enum class tPending { None, Output, Input };

    // f[at] is the address, f[at + 1] the size, then perhaps "load address ADDR".
    template <std::size_t N>
    void OutputSection(std::string_view line, std::string_view name,
                       const std::array<std::string_view, N>& f, std::size_t at, std::size_t n) {
        tMapSegment s;
        output_.assign(name);
        if (n < at + 2 || !ParsePrefixedHex(f[at], s.RamAddress) ||
            !ParsePrefixedHex(f[at + 1], s.Size))
            return ShowInvalid(messenger_, line);
        if (n < at + 5 || f[at + 2] != "load" || f[at + 3] != "address")
            return;
        if (!ParsePrefixedHex(f[at + 4], s.RomOffset))
            return ShowInvalid(messenger_, line);
        if (s.Size == 0 || EndsWithBss(name))
            return;
        s.Name = std::string(name);
        segments_.push_back(std::move(s));
    }

    Sink& sink_;
    TMessenger& messenger_;
    std::vector<tMapSegment>& segments_;
    tPending pending_ = tPending::None;
    std::string pendingName_;
    std::string output_; // the output section whose lines these are: the rows' home
    bool inText_ = false;
};

class TMessageList : public TMessenger {
public:
    std::vector<std::string> Messages;
    void ShowMessage(const std::string& text) override { Messages.push_back(text); }
};

template <typename Lines, typename Sink>
void ReadMap(Lines& lines, Sink& sink, TMessenger& messenger, std::vector<tMapSegment>& segments) {
    // The discarded input sections come before the memory map, so the map is read from after its
    // heading. Until the heading comes, what the lines give is kept aside: it is dropped when the
    // heading comes, and is the result when it never does.
    std::vector<tRow> earlyRows;
    std::vector<tRowHome> earlyHomes;
    TRowVectorSink earlySink(earlyRows, earlyHomes);
    TMessageList earlyMessages;
    std::vector<tMapSegment> earlySegments;
    TMapReader<TRowVectorSink> early(earlySink, earlyMessages, earlySegments);
    std::string_view line;
    bool heading = false;
    while (!heading && lines.Next(line)) {
        heading = Is(TrimRight(line), "Linker script and memory map");
        if (!heading)
            early.Line(line);
    }
    if (!heading) {
        for (std::size_t i = 0; i < earlyRows.size(); ++i) {
            const tRow& row = earlyRows[i];
            std::uint32_t address;
            if (i < earlyHomes.size() && !earlyHomes[i].Empty() &&
                ParsePrefixedHex(row.Caption, address))
                sink.Function(address, row.Detail, std::move(earlyHomes[i]));
            else
                sink.Row(row.Caption, row.Detail);
        }
        for (const std::string& message : earlyMessages.Messages)
            messenger.ShowMessage(message);
        segments.insert(segments.end(), std::make_move_iterator(earlySegments.begin()),
                        std::make_move_iterator(earlySegments.end()));
        return;
    }
    TMapReader<Sink> reader(sink, messenger, segments);
    while (lines.Next(line))
        reader.Line(line);
}

// Symbol lines are rarely shorter than 24 bytes; room that is not used is never touched.
std::size_t RowsToReserve(std::size_t bytes) {
    return std::min<std::size_t>(bytes / 24, 1u << 20);
}

// The lines of a Project64, splat or nm file: the common ones the quick way, the rest in full.
template <typename Lines, typename Sink, typename Quick, typename Full>
void ReadLines(Lines& lines, Sink& sink, TMessenger& messenger, Quick quick, Full full) {
    std::string_view line;
    while (lines.Next(line)) {
        tParsed p;
        if (!quick(line, p)) {
            if (IsBlank(line))
                continue;
            p = full(line);
        }
        if (p.Kind == tLineKind::Function) {
            if (p.RomOffset || p.Size != 0 || !p.Segment.empty())
                sink.Function(p.Address, p.Name, HomeOf(p));
            else
                sink.Function(p.Address, p.Name);
        } else if (p.Kind == tLineKind::Invalid)
            ShowInvalid(messenger, line);
    }
}

template <typename Lines, typename Sink>
void ReadRows(Lines& lines, tSymbolFormat format, Sink& sink, TMessenger& messenger,
              std::vector<tMapSegment>& segments) {
    std::string_view line;
    switch (format) {
    case tSymbolFormat::Cod:
        while (lines.Next(line)) {
            if (!IsValidSymbolLine(line)) {
                ShowInvalid(messenger, line);
                continue;
            }
            const auto comma = FindByte(line, ',');
            if (comma == std::string_view::npos)
                sink.Row({}, line);
            else
                sink.Row(line.substr(0, comma), line.substr(comma + 1));
        }
        break;
    case tSymbolFormat::Pj64:
        ReadLines(lines, sink, messenger, ParseCommonPj64Line, ParsePj64Line);
        break;
    case tSymbolFormat::Splat:
        ReadLines(lines, sink, messenger, ParseCommonSplatLine, ParseSplatLine);
        break;
    case tSymbolFormat::Nm:
        ReadLines(lines, sink, messenger, ParseCommonNmLine, ParseNmLine);
        break;
    case tSymbolFormat::Map:
        ReadMap(lines, sink, messenger, segments);
        break;
    case tSymbolFormat::Elf:
        // Not a text: ReadFile reads it whole (see ReadElf).
        break;
    }
}

// The functions of an ELF file, each homed in its section, and its sections as segments.
template <typename Sink>
void ReadElf(const std::string& path, Sink& sink, std::vector<tMapSegment>& segments) {
    tElfSymbols elf = ReadElfSymbols(path);
    sink.Reserve(elf.Functions.size());
    for (tElfFunction& f : elf.Functions)
        sink.Function(f.Address, f.Name, tRowHome{std::move(f.Section), std::nullopt, f.Size});
    segments.insert(segments.end(), std::make_move_iterator(elf.Segments.begin()),
                    std::make_move_iterator(elf.Segments.end()));
}

// The format of lines seen one at a time: a map once a line is a map's heading, else what the
// first line that is neither blank, nor a comment, nor the name of a file before nm's symbols
// looks like.
class TFormatDetector {
public:
    // False once the format is certain.
    bool Line(std::string_view line) {
        if (IsMapMarker(line)) {
            map_ = true;
            return false;
        }
        if (!first_)
            first_ = FirstLineFormat(line);
        return true;
    }
    tSymbolFormat Format() const {
        return map_ ? tSymbolFormat::Map : first_.value_or(tSymbolFormat::Cod);
    }
    // Whether a line has told the format unless a map's heading comes.
    bool Told() const { return first_.has_value(); }

private:
    static std::optional<tSymbolFormat> FirstLineFormat(std::string_view line) {
        if (IsBlank(line) || IsComment(line))
            return std::nullopt;
        std::array<std::string_view, 2> f;
        if (LooksLikeNm(line))
            return tSymbolFormat::Nm;
        if (ParseSplatLine(line).Kind != tLineKind::Invalid)
            return tSymbolFormat::Splat;
        if (ParsePj64Line(line).Kind != tLineKind::Invalid)
            return tSymbolFormat::Pj64;
        if (!IsSpace(line[0]) && SplitFields(line, f) == 1 && f[0].back() == ':')
            return std::nullopt; // the name of a file, which nm prints before its symbols
        return tSymbolFormat::Cod;
    }

    bool map_ = false;
    std::optional<tSymbolFormat> first_;
};

template <typename Lines> tSymbolFormat DetectFormat(Lines& lines) {
    TFormatDetector detector;
    std::string_view line;
    while (lines.Next(line) && detector.Line(line)) {
    }
    return detector.Format();
}

// Reads the file at `path` in `format`, or in the one its lines show, into `sink`; the format.
template <typename Sink>
tSymbolFormat ReadFile(const std::string& path, std::optional<tSymbolFormat> format, Sink& sink,
                       TMessenger& messenger, std::vector<tMapSegment>& segments) {
    if (!format) {
        // One pass to tell the format, since a map's heading may come late; then the rows.
        TInputFile file(path);
        char magic[4];
        if (file.Read(magic, sizeof magic) == sizeof magic &&
            HasElfMagic(std::string_view(magic, sizeof magic))) {
            format = tSymbolFormat::Elf;
        } else {
            TInputFile again(path);
            TFileLines lines(again);
            format = DetectFormat(lines);
        }
    }
    if (*format == tSymbolFormat::Elf) {
        ReadElf(path, sink, segments);
        return *format;
    }
    TInputFile file(path);
    sink.Reserve(RowsToReserve(static_cast<std::size_t>(std::max<std::int64_t>(file.Size(), 0))));
    TFileLines lines(file);
    ReadRows(lines, *format, sink, messenger, segments);
    return *format;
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

tParsedLine ParseSymbolLine(tSymbolFormat format, std::string_view line) {
    tParsedLine out;
    switch (format) {
    case tSymbolFormat::Pj64:
        return ParseCommonPj64Line(line, out) ? out : ParsePj64Line(line);
    case tSymbolFormat::Splat:
        return ParseCommonSplatLine(line, out) ? out : ParseSplatLine(line);
    case tSymbolFormat::Nm:
        return ParseCommonNmLine(line, out) ? out : ParseNmLine(line);
    case tSymbolFormat::Cod:
    case tSymbolFormat::Map:
    case tSymbolFormat::Elf:
        break;
    }
    return out;
}

tParsedLine ParseSymbolLineInFull(tSymbolFormat format, std::string_view line) {
    switch (format) {
    case tSymbolFormat::Pj64:
        return ParsePj64Line(line);
    case tSymbolFormat::Splat:
        return ParseSplatLine(line);
    case tSymbolFormat::Nm:
        return ParseNmLine(line);
    case tSymbolFormat::Cod:
    case tSymbolFormat::Map:
    case tSymbolFormat::Elf:
        break;
    }
    return {};
}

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
    case tSymbolFormat::Elf:
        return "elf";
    }
    return "cod";
}

std::optional<tSymbolFormat> SymbolFormatFromName(std::string_view name) {
    for (tSymbolFormat f : {tSymbolFormat::Cod, tSymbolFormat::Pj64, tSymbolFormat::Splat,
                            tSymbolFormat::Nm, tSymbolFormat::Map, tSymbolFormat::Elf})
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
    case tSymbolFormat::Elf:
        return "ELF";
    }
    return "COD";
}

// Whether a line of `text` is a map's heading: the heading at the start of a line, then nothing
// but blanks to its end.
bool HasMapMarkerLine(std::string_view text) {
    for (const std::string_view marker : {std::string_view("Linker script and memory map"),
                                          std::string_view("Memory Configuration")}) {
        for (std::size_t at = text.find(marker); at != std::string_view::npos;
             at = text.find(marker, at + 1)) {
            if (at != 0 && text[at - 1] != '\r' && text[at - 1] != '\n')
                continue;
            std::size_t end = at + marker.size();
            while (end < text.size() && IsSpace(text[end]))
                ++end;
            if (end == text.size() || text[end] == '\r' || text[end] == '\n')
                return true;
        }
    }
    return false;
}

tSymbolFormat DetectSymbolFormat(std::string_view text) {
    // The lines as DetectFormat sees them, told the quick way: a heading is looked for in the
    // whole text at once (the input ends at a Ctrl-Z), then the lines only until the first one
    // that tells the format.
    if (HasElfMagic(text))
        return tSymbolFormat::Elf;
    text = text.substr(0, text.find(CtrlZ));
    if (HasMapMarkerLine(text))
        return tSymbolFormat::Map;
    TTextLines lines(text);
    TFormatDetector detector;
    std::string_view line;
    while (!detector.Told() && lines.Next(line) && detector.Line(line)) {
    }
    return detector.Format();
}

tFormattedSymbols ReadFormattedSymbols(std::string_view text, tSymbolFormat format,
                                       TMessenger& messenger) {
    tFormattedSymbols out;
    out.Format = format;
    TRowVectorSink sink(out.Rows, out.Homes);
    sink.Reserve(RowsToReserve(text.size()));
    TTextLines lines(text);
    ReadRows(lines, format, sink, messenger, out.Segments);
    return out;
}

std::string ReadSymbolText(const std::string& path) {
    TInputFile file(path);
    return file.ReadRest();
}

tFormattedSymbols ReadFormattedSymbolFile(const std::string& path,
                                          std::optional<tSymbolFormat> format,
                                          TMessenger& messenger) {
    tFormattedSymbols out;
    TRowVectorSink sink(out.Rows, out.Homes);
    out.Format = ReadFile(path, format, sink, messenger, out.Segments);
    return out;
}

tFormattedSymbolFile ReadFormattedSymbolFile(const std::string& path,
                                             std::optional<tSymbolFormat> format,
                                             TSortedRowList& symbolTable, TMessenger& messenger) {
    tFormattedSymbolFile out;
    TTableSink sink(symbolTable, out.Homes);
    try {
        out.Format = ReadFile(path, format, sink, messenger, out.Segments);
    } catch (...) {
        symbolTable.Commit();
        throw;
    }
    symbolTable.Commit();
    return out;
}

void CheckWritable(tSymbolFormat format, std::span<const tNamedAddress> symbols) {
    if (format == tSymbolFormat::Nm || format == tSymbolFormat::Map || format == tSymbolFormat::Elf)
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
    for (const tNamedAddress& s : symbols) {
        out.append(s.Name).append(" = ").append(OffsetText(s.Address)).append("; // type:func");
        if (s.RomOffset)
            out.append(" rom:").append(OffsetText(static_cast<std::uint32_t>(*s.RomOffset)));
        if (s.Size != 0) {
            char digits[8];
            const auto end = std::to_chars(digits, digits + sizeof digits, s.Size, 16).ptr;
            std::transform(digits, end, digits,
                           [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
            out.append(" size:0x").append(digits, end);
        }
        out.append(1, '\n');
    }
    return out;
}

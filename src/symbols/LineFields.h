#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The pieces of a symbol line that the readers of several formats take apart: white space,
// fields, words and numbers. The scans read sixteen bytes at a time, past a line's end into the
// padding that TLineReader gives every line.
namespace symbol_lines {

inline bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

#ifdef __SSE2__
// One bit for each of the sixteen bytes at `p` that is a space or a tab.
inline unsigned SpaceBits(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')))));
}

inline unsigned ByteBits(const char* p, char c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

// The index of the first byte of a line from `at` on that is not white space, or its size.
inline std::size_t SkipSpace(std::string_view s, std::size_t at) {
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
inline std::size_t FindSpace(std::string_view s, std::size_t at) {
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

// The index of the first `c` of a line from `at` on, or npos.
inline std::size_t FindByte(std::string_view s, char c, std::size_t at = 0) {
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

inline std::string_view TrimRight(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && IsSpace(s[n - 1]))
        --n;
    return s.substr(0, n);
}

inline std::string_view Trim(std::string_view s) {
    return TrimRight(TrimLeft(s));
}

inline bool IsBlank(std::string_view s) {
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

// The value of each hexadecimal digit, NotHex for any other byte: a table, since the digits of
// addresses are as often letters as numbers and a branch on them would mispredict.
inline constexpr std::uint8_t NotHex = 0xFF;
inline constexpr std::array<std::uint8_t, 256> HexValues = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = static_cast<std::uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                : NotHex);
    return t;
}();

// Whether `digits` are hexadecimal digits, at least one, whatever their value.
inline bool IsHexDigits(std::string_view digits) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return HexValues[static_cast<unsigned char>(c)] != NotHex;
    });
}

// Hexadecimal digits, at least one, of a value that fits 32 bits (leading zeros allowed): a
// larger one is refused, never cut to its low bits. Addresses have 8 or 16 digits: those are
// checked sixteen at a time and their last eight converted at once.
inline bool ParseHexDigits(std::string_view digits, std::uint32_t& value) {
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
        // The digits before the last eight are zeros.
        const unsigned zeros =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))));
        const unsigned leading = (1u << (digits.size() - 8)) - 1;
        if ((zeros & leading) != leading)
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
        const std::uint8_t d = HexValues[static_cast<unsigned char>(c)];
        if (d == NotHex || (v >> 28) != 0)
            return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    value = v;
    return true;
}

// The hexadecimal digits of an address: a value that fits 32 bits or, as 64-bit tools write a
// 32-bit address with its top bit set, its sign extension to 64 bits (ffffffff80000400 for
// 0x80000400); leading zeros allowed. Any other value beyond 32 bits is refused.
inline bool ParseHexAddress(std::string_view digits, std::uint32_t& value) {
    if (digits.size() <= 8)
        return ParseHexDigits(digits, value);
    const std::size_t lead = digits.size() - 8;
    std::uint32_t low;
    if (!ParseHexDigits(digits.substr(lead), low))
        return false;
    if (digits.size() == 16) {
        // As nm and 64-bit linkers write them: the high half all zeros or all f's, at once.
        std::uint64_t high;
        std::memcpy(&high, digits.data(), 8);
        if (high == 0x3030303030303030ull) {
            value = low;
            return true;
        }
        if ((high | 0x2020202020202020ull) == 0x6666666666666666ull) {
            value = low;
            return (low & 0x80000000u) != 0;
        }
    }
    std::size_t zeros = 0;
    while (zeros < lead && digits[zeros] == '0')
        ++zeros;
    if (zeros < lead) {
        // Eight f's, then the low half's top bit set.
        if (lead - zeros != 8 || (low & 0x80000000u) == 0)
            return false;
        for (std::size_t i = zeros; i < lead; ++i)
            if ((digits[i] | 0x20) != 'f')
                return false;
    }
    value = low;
    return true;
}

inline bool HasHexPrefix(std::string_view s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// "0x" and hexadecimal digits of a value that fits 32 bits.
inline bool ParsePrefixedHex(std::string_view s, std::uint32_t& value) {
    return HasHexPrefix(s) && ParseHexDigits(s.substr(2), value);
}

// "0x" and the digits of an address as ParseHexAddress takes them.
inline bool ParsePrefixedAddress(std::string_view s, std::uint32_t& value) {
    return HasHexPrefix(s) && ParseHexAddress(s.substr(2), value);
}

// Whether `digits` are decimal digits, at least one, whatever their value.
inline bool IsDecimalDigits(std::string_view digits) {
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits, at least one, of a value that fits 32 bits (leading zeros allowed).
inline bool ParseDecimal(std::string_view digits, std::uint32_t& value) {
    if (digits.empty())
        return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10u + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFu)
            return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The decimal digits of an address, as ParseHexAddress takes its value: one that fits 32 bits or
// the sign extension to 64 bits of one with its top bit set.
inline bool ParseDecimalAddress(std::string_view digits, std::uint32_t& value) {
    if (digits.empty())
        return false;
    constexpr std::uint64_t Max = ~std::uint64_t{0};
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (Max - d) / 10)
            return false;
        v = v * 10u + d;
    }
    if (v > 0xFFFFFFFFu && v < 0xFFFFFFFF80000000u)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Splits at runs of spaces and tabs.
template <std::size_t N>
inline std::size_t SplitFields(std::string_view s, std::array<std::string_view, N>& fields) {
#ifdef __SSE2__
    // A line of up to 64 bytes (nearly every one) is looked at once: a bit for each of its
    // bytes that is white space, those past its end too, and each field runs from a clear bit
    // to the next set one.
    if (s.size() <= 64) {
        std::uint64_t space = s.size() < 64 ? ~std::uint64_t{0} << s.size() : 0;
        for (std::size_t at = 0; at < s.size(); at += 16)
            space |= std::uint64_t{SpaceBits(s.data() + at)} << at;
        std::uint64_t text = ~space;
        std::size_t count = 0;
        while (text != 0 && count < N) {
            const auto start = static_cast<std::size_t>(std::countr_zero(text));
            const std::uint64_t after = space & (~std::uint64_t{0} << start);
            const auto end = after != 0 ? static_cast<std::size_t>(std::countr_zero(after)) : 64;
            fields[count++] = s.substr(start, end - start);
            text = end < 64 ? text & (~std::uint64_t{0} << end) : 0;
        }
        return count;
    }
#endif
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

inline bool IsComment(std::string_view line) {
    const std::string_view t = TrimLeft(line);
    return t.size() >= 2 && t[0] == '/' && t[1] == '/';
}

// The field that begins at `at` (not white space), up to the next white space.
inline std::string_view FieldAt(std::string_view s, std::size_t at) {
    return s.substr(at, FindSpace(s, at) - at);
}

} // namespace symbol_lines

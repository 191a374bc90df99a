#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Hexadecimal text as the tool writes it everywhere: upper-case digits, offsets and addresses as
// "0x" and eight digits (more for offsets past 32 bits).

// The eight digits of `v` at `at`, worked out for all of them at once: each nibble spread to a
// byte of its own, then made a digit or a letter.
[[gnu::always_inline]] inline void WriteHex8(std::uint32_t v, char* at) {
    std::uint64_t x = v;
    x = ((x & 0xFFFF0000) << 16) | (x & 0x0000FFFF);
    x = ((x & 0x0000FF000000FF00) << 8) | (x & 0x000000FF000000FF);
    x = ((x & 0x00F000F000F000F0) << 4) | (x & 0x000F000F000F000F);
    // 1 in each byte whose nibble is 10 or more: those take a letter, 7 places past '9' + 1.
    const std::uint64_t letters = ((x + 0x0606060606060606) >> 4) & 0x0101010101010101;
    x += 0x3030303030303030 + 7 * letters;
    // The most significant nibble first.
    if constexpr (std::endian::native == std::endian::little)
        x = __builtin_bswap64(x);
    std::memcpy(at, &x, 8);
}

// "0x" and at least eight digits of `value` at `at` (room for 18); returns the length.
inline std::size_t WriteOffsetText(std::uint64_t value, char* at) {
    at[0] = '0';
    at[1] = 'x';
    if (value >> 32 == 0) {
        WriteHex8(static_cast<std::uint32_t>(value), at + 2);
        return 10;
    }
    WriteHex8(static_cast<std::uint32_t>(value), at + 10);
    const auto high = static_cast<std::uint32_t>(value >> 32);
    char digits[8];
    WriteHex8(high, digits);
    const std::size_t lead = static_cast<std::size_t>(std::countl_zero(high)) / 4;
    std::memmove(at + 2 + (8 - lead), at + 10, 8);
    std::memcpy(at + 2, digits + lead, 8 - lead);
    return 2 + (8 - lead) + 8;
}

inline std::string FormatOffset(std::uint64_t value) {
    char text[18];
    return std::string(text, WriteOffsetText(value, text));
}

// The digits of `value` without leading zeros (one for 0) at `at` (room for 8); returns the count.
inline std::size_t WriteHexDigits(std::uint32_t value, char* at) {
    char digits[8];
    WriteHex8(value, digits);
    const std::size_t lead = value == 0 ? 7 : static_cast<std::size_t>(std::countl_zero(value)) / 4;
    std::memcpy(at, digits + lead, 8 - lead);
    return 8 - lead;
}

inline std::string HexDigits(std::uint32_t value) {
    char text[8];
    return std::string(text, WriteHexDigits(value, text));
}

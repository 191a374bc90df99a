#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The byte order of an image, told by where the byte 0x80 stands in its first word.
// 0: none detected; 1 "N64" (big-endian, the console's own); 2 "V64" (16-bit halves byte-swapped);
// 3 "Swaped N64" (the halves swapped); 4 "Swaped V64" (the whole word reversed).
using tFormat = std::uint8_t;

inline constexpr tFormat FormatNone = 0;
inline constexpr tFormat FormatN64 = 1;
inline constexpr tFormat FormatV64 = 2;
inline constexpr tFormat FormatSwapedN64 = 3;
inline constexpr tFormat FormatSwapedV64 = 4;

// Display names of the codes 1 to 4; the name of code c is entry c - 1.
inline constexpr std::array<std::string_view, 4> FormatNames = {"N64", "V64", "Swaped N64",
                                                                "Swaped V64"};

// The code of a file from its first four bytes: the last position holding 0x80 wins.
tFormat DetectFormat(const std::uint8_t first[4]);

// One group of an image in the byte order `code`, loaded as a native 32-bit value, converted to
// the value whose bytes in memory are the group in big-endian order: a rotation, a byte reversal,
// or both. Codes 0, 1 and above 4 leave it unchanged. Each conversion is its own inverse.
constexpr std::uint32_t ConvertGroup(std::uint32_t group, tFormat code) {
    switch (code) {
    case FormatV64: // s1 s0 s3 s2
        return ((group & 0x00FF00FFu) << 8) | ((group >> 8) & 0x00FF00FFu);
    case FormatSwapedN64: // s2 s3 s0 s1
        return (group << 16) | (group >> 16);
    case FormatSwapedV64: // s3 s2 s1 s0
        return __builtin_bswap32(group);
    default:
        return group;
    }
}

// Converts the aligned 4-byte groups of `buffer` to big-endian order in place. Codes 0, 1 and
// above 4 leave it unchanged. Only whole groups within `length` are converted; the one to three
// bytes of a trailing incomplete group are left as they are. Each conversion is its own inverse.
void ByteSwap(std::uint8_t* buffer, std::size_t length, tFormat code);

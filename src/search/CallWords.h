#pragma once

#include "io/Hex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A J or JAL word keeps its target's bits 27..2 in its low 26 bits; the top four bits of the
// target come from the address of the word after the jump (the delay slot), which is why the top
// nibble of a symbol's address plays no part in its call words.
inline constexpr std::uint32_t OpcodeJ = 2;
inline constexpr std::uint32_t OpcodeJAL = 3;
inline constexpr std::uint32_t TargetMask = 0x03FFFFFF;

// The J (opcode 2) or JAL (opcode 3) word that reaches `address`.
constexpr std::uint32_t MakeCallWord(std::uint32_t opcode, std::uint32_t address) {
    return (opcode << 26) | ((address >> 2) & TargetMask);
}
static_assert(MakeCallWord(OpcodeJAL, 0x80246000) == 0x0C091800);
static_assert(MakeCallWord(OpcodeJ, 0x80246000) == 0x08091800);

// The opcode of a word: its top six bits.
constexpr std::uint32_t OpcodeOf(std::uint32_t word) {
    return word >> 26;
}

// The target of a J or JAL word at RAM address `site`: the delay slot's top four bits, then the
// word's 26 bits shifted left by two.
constexpr std::uint32_t CallTarget(std::uint32_t word, std::uint32_t site) {
    return ((site + 4) & 0xF0000000u) | ((word & TargetMask) << 2);
}

// The address in an offset text: the characters after the first two (after the first one, for a
// text beginning with "$"), at most eight, read as hexadecimal. Fails with a TConvertError.
std::uint32_t ParseSymbolAddress(std::string_view offsetText);
// The same, none where ParseSymbolAddress fails.
std::optional<std::uint32_t> SymbolAddressOf(std::string_view offsetText);

// "0x" and eight upper-case hexadecimal digits (more when the value needs them).

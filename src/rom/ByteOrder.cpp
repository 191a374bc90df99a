/*
 * Finds an image's byte order from its first four bytes and, given that code, rewrites a buffer in
 * place as big-endian.
 */
#include "rom/ByteOrder.h"

#include <cstring>

tFormat DetectFormat(const std::uint8_t first[4]) {
    tFormat code = FormatNone;
    // No early exit: 80 80 00 00 gives 2, not 1.
    for (int p = 1; p <= 4; ++p) {
        if (first[p - 1] == 0x80)
            code = static_cast<tFormat>(p);
    }
    return code;
}

namespace {

// Each conversion is one expression the compiler vectorises, the format being a constant.
template <tFormat Code> void ConvertGroups(std::uint8_t* buffer, std::size_t length) {
    const std::size_t whole = length - length % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        std::uint32_t w;
        // Copying through memcpy lets the buffer have any alignment.
        std::memcpy(&w, buffer + i, 4);
        w = ConvertGroup(w, Code);
        std::memcpy(buffer + i, &w, 4);
    }
}

} // namespace

void ByteSwap(std::uint8_t* buffer, std::size_t length, tFormat code) {
    // Turns the run-time code into a template argument, so the choice is made once per buffer, not
    // per group.
    switch (code) {
    case FormatV64:
        ConvertGroups<FormatV64>(buffer, length);
        break;
    case FormatSwapedN64:
        ConvertGroups<FormatSwapedN64>(buffer, length);
        break;
    case FormatSwapedV64:
        ConvertGroups<FormatSwapedV64>(buffer, length);
        break;
    default:
        break;
    }
}

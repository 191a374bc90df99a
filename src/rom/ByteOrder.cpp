#include "rom/ByteOrder.h"

#include <bit>
#include <cstring>

tFormat DetectFormat(const std::uint8_t first[4]) {
    tFormat code = FormatNone;
    for (int p = 1; p <= 4; ++p) {
        if (first[p - 1] == 0x80)
            code = static_cast<tFormat>(p);
    }
    return code;
}

namespace {

// Stored group s0 s1 s2 s3, loaded as a little- or big-endian word: the conversions are a
// rotation, a byte reversal, or both, so each is one expression the compiler vectorises.
template <typename Convert>
void ConvertGroups(std::uint8_t* buffer, std::size_t length, Convert f) {
    const std::size_t whole = length - length % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, buffer + i, 4);
        w = f(w);
        std::memcpy(buffer + i, &w, 4);
    }
}

} // namespace

void ByteSwap(std::uint8_t* buffer, std::size_t length, tFormat code) {
    switch (code) {
    case FormatV64: // s1 s0 s3 s2
        ConvertGroups(buffer, length, [](std::uint32_t w) {
            return ((w & 0x00FF00FFu) << 8) | ((w >> 8) & 0x00FF00FFu);
        });
        break;
    case FormatSwapedN64: // s2 s3 s0 s1
        ConvertGroups(buffer, length, [](std::uint32_t w) { return std::rotl(w, 16); });
        break;
    case FormatSwapedV64: // s3 s2 s1 s0
        ConvertGroups(buffer, length, [](std::uint32_t w) { return __builtin_bswap32(w); });
        break;
    default:
        break;
    }
}

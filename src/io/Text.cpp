/*
 * Builds the escaped copy in one pass, judging each byte on its own.
 */
#include "io/Text.h"

std::string EscapeControlBytes(std::string_view text) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // As a signed char, 0xC3 would be negative, pass the `< 0x20` test and index Digits below
        // zero.
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out.append("\\\\");
        } else if (b < 0x20 || b == 0x7F) {
            out.append("\\x").push_back(Digits[b >> 4]);
            out.push_back(Digits[b & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

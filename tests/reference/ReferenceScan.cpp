/*
 * Converts a copy of the image to big-endian, since ByteSwap works in place, then tests each whole
 * word against each symbol; one to three bytes left at the end are ignored.
 */
#include "reference/ReferenceScan.h"

tCallMatches ReferenceScan(const std::uint8_t* image, std::size_t size, tFormat storedOrder,
                           const std::vector<tSymbol>& symbols) {
    std::vector<std::uint8_t> bytes(image, image + size);
    ByteSwap(bytes.data(), size, storedOrder);
    tCallMatches out;
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        const std::uint32_t word = (std::uint32_t{bytes[at]} << 24) |
                                   (std::uint32_t{bytes[at + 1]} << 16) |
                                   (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
        for (std::size_t s = 0; s < symbols.size(); ++s) {
            const auto symbol = static_cast<std::uint32_t>(s);
            // Two separate tests without a break: symbols that share a word each give their own
            // match, in array order.
            if (word == symbols[s].JWord)
                out.push_back({at, symbol, tCallKind::J});
            if (word == symbols[s].JALWord)
                out.push_back({at, symbol, tCallKind::JAL});
        }
    }
    return out;
}

/*
 * Packs bytes into the three containers and generates code-like input for them. Parse walks the
 * data once: at each position it asks TMatcher for a match, hands a literal or a copy to the
 * encoder's callbacks, then inserts each position it passed, so a search meets only earlier
 * positions. PackYaz0 writes flags and operands into one growing buffer. PackLinked gathers masks,
 * links and bytes apart and joins them at the end, when their offsets are known. MipsLikeCode
 * stands alone and shares only PutBe32 with them.
 */
#include "reference/Packers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace {

// The containers store the distance less one in 12 bits, so 4096 is the farthest reach, written as
// 0xFFF.
constexpr std::size_t Window = 4096;
constexpr std::size_t MinLength = 3;
// Bounds the work on data whose positions hash alike, such as long runs: the match found is the
// longest among the 64 nearest candidates.
constexpr unsigned ChainDepth = 64;

struct tMatch {
    std::size_t Distance = 0;
    std::size_t Length = 0; // 0: none worth a copy
};

// Longest earlier occurrence within the window of the bytes at each position, found through
// chains of the positions whose next three bytes hash alike. The chain links live in a ring of
// the window's size: a slot is overwritten only once its position has left the window.
class TMatcher {
public:
    TMatcher(std::span<const std::uint8_t> data, std::size_t maxLength)
        : data_(data), maxLength_(maxLength) {
        head_.fill(None);
        prev_.fill(None);
    }

    // Must run before Insert(pos): otherwise the first candidate would be pos itself, at distance
    // 0.
    tMatch Find(std::size_t pos) const {
        tMatch best;
        // The hash reads three bytes, so the last two positions can only become literals.
        if (pos + MinLength > data_.size())
            return best;
        const std::size_t limit = std::min(maxLength_, data_.size() - pos);
        std::uint32_t candidate = head_[Hash(pos)];
        for (unsigned depth = 0; candidate != None && depth < ChainDepth; ++depth) {
            const std::size_t distance = pos - candidate;
            // A chain runs from the newest position to the oldest, so the first candidate out of
            // reach ends it. One at exactly 4096 still owns its link, as pos, which shares its
            // slot, is not inserted yet.
            if (distance > Window)
                break;
            std::size_t length = 0;
            // The source may run past pos into the bytes being matched, which gives overlapping
            // copies: seven equal bytes become one literal and a copy of 6 from distance 1.
            while (length < limit && data_[candidate + length] == data_[pos + length])
                ++length;
            // The strict comparison keeps the nearest of equally long matches.
            if (length > best.Length) {
                best = {distance, length};
                if (length == limit)
                    break;
            }
            candidate = prev_[candidate % Window];
        }
        // Different bytes can share a hash, so the best candidate may agree in fewer than three
        // bytes, which is too short for a copy.
        if (best.Length < MinLength)
            best = {};
        return best;
    }

    void Insert(std::size_t pos) {
        if (pos + MinLength > data_.size())
            return;
        const std::size_t h = Hash(pos);
        // The old head must be saved as this position's link before it is replaced, or the rest of
        // the chain is lost.
        prev_[pos % Window] = head_[h];
        head_[h] = std::uint32_t(pos);
    }

private:
    static constexpr std::uint32_t None = 0xFFFFFFFFu;
    static constexpr unsigned HashBits = 15;

    std::size_t Hash(std::size_t pos) const {
        const std::uint32_t v = (std::uint32_t{data_[pos]} << 16) |
                                (std::uint32_t{data_[pos + 1]} << 8) | data_[pos + 2];
        // Keeps the top 15 bits of the 32-bit product, which is exactly the index range of head_.
        return (v * 2654435761u) >> (32 - HashBits);
    }

    std::span<const std::uint8_t> data_;
    std::size_t maxLength_;
    std::array<std::uint32_t, std::size_t{1} << HashBits> head_;
    std::array<std::uint32_t, Window> prev_;
};

void PutBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                           std::uint8_t(v)});
}

void SetBe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// Calls literal(byte) or copy(match) for the greedy parse of `data`.
template <class tLiteral, class tCopy>
void Parse(std::span<const std::uint8_t> data, std::size_t maxLength, tPackStats* stats,
           tLiteral literal, tCopy copy) {
    tPackStats counted;
    TMatcher matcher(data, maxLength);
    for (std::size_t pos = 0; pos < data.size();) {
        const tMatch m = matcher.Find(pos);
        if (m.Length == 0) {
            literal(data[pos]);
            ++counted.Literals;
            matcher.Insert(pos++);
            continue;
        }
        copy(m);
        // MIO0 passes a maxLength of 18, so its copies of 18 count as short; in the other two
        // formats 18 is the first length that needs the extra byte.
        ++(m.Length >= 18 && maxLength > 18 ? counted.LongCopies : counted.ShortCopies);
        counted.OverlappingCopies += m.Distance < m.Length;
        // Positions inside the copy are inserted too, so that later matches can start in its
        // middle.
        for (std::size_t end = pos + m.Length; pos < end; ++pos)
            matcher.Insert(pos);
    }
    if (stats)
        *stats = counted;
}

// MIO0 and Yay0 share their layout: the header, the mask words, the link table, the byte stream.
std::vector<std::uint8_t> PackLinked(std::span<const std::uint8_t> data, bool yay0,
                                     tPackStats* stats) {
    std::vector<std::uint32_t> masks;
    std::vector<std::uint8_t> links, bytes;
    std::size_t ops = 0;
    auto bit = [&](bool one) {
        // A mask word is opened only when an operation needs it. Bits fill from the top: operation
        // 33 sets 0x40000000 in the second word.
        if (ops % 32 == 0)
            masks.push_back(0);
        if (one)
            masks.back() |= 0x80000000u >> (ops % 32);
        ++ops;
    };
    Parse(
        data, yay0 ? 0xFF + 18 : 0xF + 3, stats,
        [&](std::uint8_t byte) {
            bit(true);
            bytes.push_back(byte);
        },
        [&](tMatch m) {
            bit(false);
            // The low 12 bits hold the distance less one and the top nibble the length. In Yay0,
            // length 17 at distance 5 gives 0xF004; length 20 leaves the nibble 0 and puts 2 in
            // the byte stream.
            std::uint32_t link = std::uint32_t(m.Distance - 1);
            if (!yay0)
                link |= std::uint32_t(m.Length - 3) << 12;
            else if (m.Length < 18)
                link |= std::uint32_t(m.Length - 2) << 12;
            else
                bytes.push_back(std::uint8_t(m.Length - 18));
            links.push_back(std::uint8_t(link >> 8));
            links.push_back(std::uint8_t(link));
        });
    std::vector<std::uint8_t> out(16, 0);
    std::memcpy(out.data(), yay0 ? "Yay0" : "MIO0", 4);
    SetBe32(out, 4, std::uint32_t(data.size()));
    for (std::uint32_t mask : masks)
        PutBe32(out, mask);
    // The size of the output so far is the offset of the part appended next: one mask word puts
    // the links at 20, and a single link then puts the bytes at 22. Empty data gives 16 for both.
    SetBe32(out, 8, std::uint32_t(out.size()));
    out.insert(out.end(), links.begin(), links.end());
    SetBe32(out, 12, std::uint32_t(out.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

} // namespace

std::vector<std::uint8_t> PackYaz0(std::span<const std::uint8_t> data, tPackStats* stats) {
    std::vector<std::uint8_t> out = {'Y', 'a', 'z', '0'};
    PutBe32(out, std::uint32_t(data.size()));
    out.resize(16, 0);
    // An index, not a pointer, because out may reallocate as it grows.
    std::size_t flagAt = 0;
    unsigned ops = 0;
    auto bit = [&](bool one) {
        // The flag byte is reserved before the operands of its eight operations and filled in as
        // they come, so no empty flag byte trails the stream.
        if (ops % 8 == 0) {
            flagAt = out.size();
            out.push_back(0);
        }
        if (one)
            out[flagAt] |= std::uint8_t(0x80u >> (ops % 8));
        ++ops;
    };
    Parse(
        data, 0xFF + 0x12, stats,
        [&](std::uint8_t byte) {
            bit(true);
            out.push_back(byte);
        },
        [&](tMatch m) {
            bit(false);
            const std::size_t d = m.Distance - 1;
            // Lengths 3 to 17 fit the top nibble as 1 to 15, and nibble 0 marks the three-byte
            // form. At distance 0x123, length 17 gives F1 22 and length 18 gives 01 22 00.
            if (m.Length < 0x12) {
                out.push_back(std::uint8_t(((m.Length - 2) << 4) | (d >> 8)));
                out.push_back(std::uint8_t(d));
            } else {
                out.push_back(std::uint8_t(d >> 8));
                out.push_back(std::uint8_t(d));
                out.push_back(std::uint8_t(m.Length - 0x12));
            }
        });
    return out;
}

std::vector<std::uint8_t> PackYay0(std::span<const std::uint8_t> data, tPackStats* stats) {
    return PackLinked(data, true, stats);
}

std::vector<std::uint8_t> PackMIO0(std::span<const std::uint8_t> data, tPackStats* stats) {
    return PackLinked(data, false, stats);
}

std::vector<std::uint8_t> MipsLikeCode(std::size_t bytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    auto pick = [&](std::uint32_t n) { return std::uint32_t(random() % n); };
    auto itype = [](std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm) {
        return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
    };
    constexpr std::uint32_t sp = 29, ra = 31;
    const std::uint32_t saved[] = {16, 17, 18, 19, 20, 21, 22, 23, 31};
    const std::uint32_t work[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};
    std::vector<std::uint32_t> words;
    while (words.size() * 4 < bytes) {
        // A function: a frame, its saved registers, a body, the same registers restored.
        const std::uint32_t frame = 0x18 + 8 * pick(12);
        // One to five registers, taken from the end of saved, so ra always comes first. Even the
        // smallest frame, 0x18, holds five: the last lands at offset 4.
        const std::uint32_t keep = 1 + pick(5);
        // The negated frame wraps as unsigned and itype keeps its low 16 bits: 0x18 becomes
        // 0xFFE8.
        words.push_back(itype(0x09, sp, sp, -frame)); // addiu sp, sp, -frame
        for (std::uint32_t i = 0; i < keep; ++i)
            words.push_back(itype(0x2B, sp, saved[8 - i], frame - 4 - 4 * i)); // sw
        for (std::uint32_t n = 8 + pick(40); n-- > 0;) {
            const std::uint32_t rt = work[pick(16)], rs = work[pick(16)];
            switch (pick(10)) {
            case 0:
                words.push_back(0); // nop
                break;
            case 1:
                words.push_back(0x0C000000u | (0x100 + 0x40 * pick(300))); // jal
                // The nop fills the delay slot of the call, as it does after the branches below.
                words.push_back(0);
                break;
            case 2:
                words.push_back(itype(0x0F, 0, rt, 0x8000 + pick(64))); // lui
                words.push_back(itype(0x09, rt, rt, pick(0x10000)));    // addiu
                break;
            case 3:
                words.push_back(itype(0x23, rs, rt, 4 * pick(32))); // lw
                break;
            case 4:
                words.push_back(itype(0x2B, rs, rt, 4 * pick(32))); // sw
                break;
            case 5:
                words.push_back(itype(0x23, sp, rt, 0x10 + 4 * pick(8))); // lw off sp
                break;
            case 6:
                words.push_back(itype(4 + pick(2), rs, rt, pick(64) - 32)); // beq, bne
                words.push_back(0);
                break;
            case 7:
                words.push_back(itype(0x09, rs, rt, pick(256) - 128)); // addiu
                break;
            // Takes both 8 and 9, so register arithmetic is twice as likely as each other kind.
            default:
                words.push_back((rs << 21) | (rt << 16) | (work[pick(16)] << 11) |
                                (pick(2) ? 0x21 : 0x25)); // addu, or
                break;
            }
        }
        for (std::uint32_t i = 0; i < keep; ++i)
            words.push_back(itype(0x23, sp, saved[8 - i], frame - 4 - 4 * i)); // lw
        words.push_back((ra << 21) | 0x08);                                    // jr ra
        // Sits in the delay slot of jr, so the frame is released before the return takes effect.
        words.push_back(itype(0x09, sp, sp, frame)); // addiu sp, sp, frame
    }
    std::vector<std::uint8_t> out;
    out.reserve(words.size() * 4);
    for (std::uint32_t w : words)
        PutBe32(out, w);
    // Only whole functions are generated, so the last one is cut to the size asked for, even
    // within a word.
    out.resize(bytes);
    return out;
}

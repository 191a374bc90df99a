#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// References to a function beyond calls: its address stored in a word (PTR), or built in code by
// a `lui` and a later `addiu` or `ori` from the lui's register (HILO).
enum class tReferenceKind : std::uint8_t { Ptr, HiLo };

struct tReference {
    std::uint64_t Offset = 0;   // file offset of the word (PTR) or of the low instruction (HILO)
    std::uint64_t HiOffset = 0; // HILO: the lui's file offset; PTR: same as Offset
    std::uint32_t Address = 0;  // the function address it makes
    tReferenceKind Kind = tReferenceKind::Ptr;
    bool operator==(const tReference&) const = default;
};

// The function addresses looked for: built once, asked of every word. Most words are no address,
// and are ruled out in a few steps: a word outside the range from the lowest to the highest
// address (a test the scan makes of many words at once), then a bitmap over a hash of the word,
// then the sorted addresses.
class TAddressSet {
public:
    // The addresses in any order, repeats allowed.
    void Build(std::vector<std::uint32_t> addresses);

    bool Contains(std::uint32_t address) const {
        if (address - lowest_ > span_)
            return false;
        const std::uint32_t h = Hash(address);
        if (((filter_[h >> 6] >> (h & 63)) & 1) == 0)
            return false;
        return ContainsExactly(address);
    }

    // Whether a `lui` of `hi` can begin an address of the set: the address's top half is `hi`
    // (ori, or addiu with a low half below 0x8000) or `hi` - 1 (addiu with a low half of 0x8000
    // or more, which subtracts 0x10000).
    bool MayBeHigh(std::uint16_t hi) const { return (highs_[hi >> 6] >> (hi & 63)) & 1; }

    bool Empty() const { return sorted_.empty(); }
    // The lowest address, and how far above it the highest lies (no address: ~0 and 0).
    std::uint32_t Lowest() const { return lowest_; }
    std::uint32_t Span() const { return span_; }
    // Every `hi` that MayBeHigh passes has (hi - HighLowest()) mod 2^16 <= HighSpan().
    std::uint32_t HighLowest() const { return highLowest_; }
    std::uint32_t HighSpan() const { return highSpan_; }

private:
    static constexpr unsigned FilterBits = 19; // 2^19 bits: 64 KiB, beside the block in L2
    static std::uint32_t Hash(std::uint32_t word) {
        return (word * 0x9E3779B1u) >> (32 - FilterBits);
    }
    bool ContainsExactly(std::uint32_t address) const;

    std::vector<std::uint32_t> sorted_;
    // With no address, a range no word lies in: address - ~0 > 0 for every address but ~0,
    // and the filter rules that one out.
    std::uint32_t lowest_ = ~0u;
    std::uint32_t span_ = 0;
    std::uint32_t highLowest_ = 0;
    std::uint32_t highSpan_ = 0;
    std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>((1u << FilterBits) / 64);
    std::vector<std::uint64_t> highs_ = std::vector<std::uint64_t>(65536 / 64);
};

// What an instruction does to the window of a lui's register.
enum class tControl : std::uint8_t {
    None, // no jump: the next instruction follows
    Jump, // j, jr: the window ends after the delay slot
    Call, // jal, jalr, bltzal, bgezal, bltzall, bgezall: ends after the delay slot unless the
          // register is one the called function keeps
};
struct tInstructionEffect {
    std::uint8_t Written = 0; // the general register the instruction writes; 0: none
    tControl Control = tControl::None;
    bool operator==(const tInstructionEffect&) const = default;
};

// Which general register a MIPS III (VR4300) instruction writes, and whether it jumps or calls.
// The table is in References.cpp.
tInstructionEffect InstructionEffect(std::uint32_t word);

// Whether a called function must keep `reg` as it found it: s0-s7 (16-23), gp (28), sp (29) and
// fp (30).
constexpr bool IsKeptAcrossCalls(unsigned reg) {
    return (reg >= 16 && reg <= 23) || (reg >= 28 && reg <= 30);
}

// How many instructions after a lui are looked at for its low instructions.
constexpr std::size_t HiLoWindow = 64;

// Finds the PTR and HILO references among words[0, count) (native values of the image's
// big-endian words), the first at file offset `base`. Only the words (PTR) and lui's (HILO) below
// index `own` are reported; the words from `own` to `count` are read only to complete the pairs of
// the lui's before `own` (a caller scanning an image in parts passes each part plus the next
// HiLoWindow words). Appends to `out` in order of Offset, and for one Offset, of HiOffset (a HILO
// row before a PTR row at the same word).
//
// A part's rows may lie past `own`, up to HiLoWindow words on, where the next part's rows begin:
// the parts' lists put end to end are in order only once the rows about each boundary are merged.
void FindReferences(const std::uint32_t* words, std::size_t count, std::size_t own,
                    std::uint64_t base, const TAddressSet& addresses, std::vector<tReference>& out);

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/CallSearch.h"

// Finds the symbols whose J or JAL word a word of the image is, in three steps that keep the
// scan's hot loop free of unpredictable branches:
//   1. the opcode test, eight words at a time where the machine has AVX2, giving the candidates;
//   2. a bitmap over a hash of the word, which rules out nearly every candidate that calls no
//      symbol, without a branch;
//   3. an open-addressing table from word to its symbols, in array order, for the survivors.
// Built once per search.
class TCallIndex {
public:
    explicit TCallIndex(const std::vector<tSymbol>& symbols);

    // Room for the work of scanning a block, kept from one block to the next.
    struct tScratch {
        std::vector<std::uint32_t> Candidates;
        std::vector<std::uint32_t> Survivors;
    };

    // Appends the matches among the `words` big-endian words at `block`, whose first byte is at
    // file offset `base`, in word order and, for each word, in symbol array order.
    template <typename Matches>
    void ScanBlock(const std::uint8_t* block, std::size_t words, std::uint64_t base,
                   tScratch& scratch, Matches& out) const;

private:
    // The tables are small enough to stay in the L2 cache beside the block being scanned.
    static constexpr unsigned FilterBits = 19; // 2^19 bits: 64 KiB
    static std::uint32_t Hash(std::uint32_t word) { return word * 0x9E3779B1u; }

    // A symbol that a word calls: its index, whether the word is its J or its JAL word, and
    // whether it is the last symbol of its word, in 32 bits.
    static constexpr std::uint32_t KindJal = 1u << 30;
    static constexpr std::uint32_t LastOfWord = 1u << 31;
    static constexpr std::uint32_t SymbolBits = KindJal - 1;

    std::vector<std::uint64_t> filter_;
    // Open addressing: a word (0 for an empty slot: no J or JAL word is 0) and where its symbols
    // begin in entries_.
    struct tSlot {
        std::uint32_t Word;
        std::uint32_t First;
    };
    std::vector<tSlot> slots_;
    std::uint32_t slotMask_ = 0;
    std::vector<std::uint32_t> entries_;
};

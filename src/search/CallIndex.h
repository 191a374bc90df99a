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

    // Room for the work of one scan of a block; one for each thread that scans.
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
    static constexpr unsigned FilterBits = 20; // 2^20 bits: 128 KiB, kept in the L2 cache
    static std::uint32_t Hash(std::uint32_t word) { return word * 0x9E3779B1u; }

    struct tEntry {
        std::uint32_t Symbol;
        tCallKind Kind;
    };
    std::vector<std::uint64_t> filter_;
    // Open addressing: a word (0 for an empty slot: no J or JAL word is 0) and the range of its
    // symbols in entries_, together in one cache line.
    struct tSlot {
        std::uint32_t Word;
        std::uint32_t First;
        std::uint32_t Count;
        tEntry Only; // the one symbol of a word that calls only one, as nearly all do
    };
    std::vector<tSlot> slots_;
    std::uint32_t slotMask_ = 0;
    std::vector<tEntry> entries_;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rom/ByteOrder.h"
#include "search/CallSearch.h"

// Which build of the first test runs: the one the compiler made for this machine (with AVX2
// where it has it), or the one that every machine of the architecture runs.
enum class tCandidateBuild { ForThisMachine, Baseline };

// The positions, in order, of the words among the `words` 4-byte groups at `block` whose bits
// under `mask` are `pattern` (mask, pattern and groups as loaded from memory). `out` has room
// for `words` + 2 positions.
std::size_t FindCandidates(const std::uint8_t* block, std::size_t words, std::uint32_t mask,
                           std::uint32_t pattern, std::uint32_t* out,
                           tCandidateBuild build = tCandidateBuild::ForThisMachine);

// Finds the symbols whose J or JAL word a word of the image is. The words are tested as they are
// stored in the image's byte order, so a block needs no conversion; only the few words that pass
// the first test are converted. Three steps keep the hot loop free of unpredictable branches:
//   1. the bits that every symbol's words share (the opcode's top bits, and the high bits of the
//      target that all symbols have in common), in a loop built for AVX2 where the machine has it;
//   2. when the symbols share few bits, a bitmap over a hash of the word, which rules out nearly
//      every word that passed the first test and calls no symbol, without a branch;
//   3. an open-addressing table from word to its symbols, in array order, for the survivors.
// When every symbol's two words are the J and JAL of one target (as MakeSymbol makes them), the
// table and the bitmap hold each target once, keyed by its J word, and a JAL word is looked up as
// the J word it differs from in one bit: half the entries, and half the memory to fault in.
// Built once per search, in the memory of the last build.
class TCallIndex {
public:
    // Indexes the words of `symbols`, to be found in an image stored in `storedOrder`.
    void Build(const std::vector<tSymbol>& symbols, tFormat storedOrder);

    // Room for the work of scanning a block, kept from one block to the next.
    struct tScratch {
        std::vector<std::uint32_t> Candidates;
        std::vector<std::uint32_t> SurvivorWords;
    };

    // Appends the matches among the `words` words at `block`, stored in the index's byte order,
    // whose first byte is at file offset `base`, in word order and, for each word, in symbol array
    // order.
    void ScanBlock(const std::uint8_t* block, std::size_t words, std::uint64_t base,
                   tScratch& scratch, tCallMatches& out) const;

private:
    static std::uint32_t Hash(std::uint32_t word) { return word * 0x9E3779B1u; }
    // The tables are small enough to stay in the L2 cache beside the block being scanned.
    static constexpr unsigned FilterBits = 19; // 2^19 bits: 64 KiB

    std::uint32_t Word(const std::uint8_t* group) const;

    tFormat order_ = FormatN64;
    // Step 1, on the groups as loaded from memory: a word can match only if
    // (group & groupMask_) == groupPattern_.
    std::uint32_t groupMask_ = 0;
    std::uint32_t groupPattern_ = 0;

    bool useFilter_ = true;
    std::vector<std::uint64_t> filter_;

    // A word's key in the table and the bitmap: the word itself, or with pairs its J word (the
    // bit that tells JAL from J cleared), the kind then told by that bit.
    static constexpr std::uint32_t JalBit = 1u << 26;
    bool pairs_ = false;
    std::uint32_t keyMask_ = ~0u;
    std::uint32_t Key(std::uint32_t word) const { return word & keyMask_; }
    // The kind that `word` adds to the entries of its key: KindJal for a JAL word with pairs.
    std::uint32_t KindOf(std::uint32_t word) const {
        return pairs_ ? ((word & JalBit) >> 26) * KindJal : 0;
    }

    // A slot holds a key and its entry. An entry is a symbol index, with KindJal when the key is
    // the symbol's JAL word (never with pairs); or, for a key of several symbols, Several and
    // where their entries begin in several_, the last marked with LastOfWord.
    static constexpr std::uint32_t KindJal = tCallMatch::SymbolLimit;
    static constexpr std::uint32_t Several = 1u << 31;
    static constexpr std::uint32_t LastOfWord = 1u << 31;
    static constexpr std::uint32_t SymbolBits = tCallMatch::SymbolLimit - 1;
    // Never an entry: fewer than 2^31 - 1 entries are ever set aside.
    static constexpr std::uint32_t EmptySlot = ~0u;
    static tCallMatch Match(std::uint64_t offset, std::uint32_t entry) {
        return {offset, entry & SymbolBits, (entry & KindJal) ? tCallKind::JAL : tCallKind::J};
    }
    struct tSlot {
        std::uint32_t Word;
        std::uint32_t Entry;
    };
    std::vector<tSlot> slots_;
    unsigned slotShift_ = 0;
    std::uint32_t slotMask_ = 0;
    std::vector<std::uint32_t> several_;
};

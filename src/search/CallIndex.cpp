#include "search/CallIndex.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "rom/FileError.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CALLSITE64_HAVE_AVX2_PATH 1
#endif

namespace {

std::uint32_t LoadBigEndian(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap32(w);
    return w;
}

// Opcode 2 (J) or 3 (JAL): the top five bits are 00001.
bool IsJump(std::uint32_t word) {
    return (word >> 27) == 1;
}

std::size_t CandidatesPortable(const std::uint8_t* block, std::size_t words, std::uint32_t* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < words; ++i) {
        out[n] = static_cast<std::uint32_t>(i);
        n += IsJump(LoadBigEndian(block + 4 * i));
    }
    return n;
}

#ifdef CALLSITE64_HAVE_AVX2_PATH

// For each 8-bit mask, the positions of its set bits, first to last: the permutation that packs
// the selected lanes to the front.
struct tPackTable {
    alignas(32) std::array<std::array<std::uint32_t, 8>, 256> Lanes{};
    constexpr tPackTable() {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned k = 0;
            for (unsigned b = 0; b < 8; ++b)
                if (m & (1u << b))
                    Lanes[m][k++] = b;
        }
    }
};
constexpr tPackTable PackTable;

// `words` is a multiple of 8.
__attribute__((target("avx2,popcnt"))) std::size_t
CandidatesAvx2(const std::uint8_t* block, std::size_t words, std::uint32_t* out) {
    // The opcode is the top five bits of a word's first (big-endian) byte, the low byte of each
    // 32-bit lane as loaded here: J and JAL are the bytes 00001xxx.
    const __m256i opcodeBits = _mm256_set1_epi32(0xF8);
    const __m256i jumpBits = _mm256_set1_epi32(0x08);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t n = 0;
    for (std::size_t i = 0; i < words; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 4 * i));
        const __m256i jump = _mm256_cmpeq_epi32(_mm256_and_si256(v, opcodeBits), jumpBits);
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(jump)));
        const __m256i lanes =
            _mm256_load_si256(reinterpret_cast<const __m256i*>(PackTable.Lanes[mask].data()));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n),
                            _mm256_permutevar8x32_epi32(index, lanes));
        n += static_cast<std::size_t>(_mm_popcnt_u32(mask));
        index = _mm256_add_epi32(index, eight);
    }
    return n;
}

#endif

} // namespace

TCallIndex::TCallIndex(const std::vector<tSymbol>& symbols)
    : filter_((std::size_t{1} << FilterBits) / 64, 0) {
    struct tKeyed {
        std::uint32_t Word;
        std::uint32_t Symbol;
        tCallKind Kind;
    };
    std::vector<tKeyed> keyed;
    if (symbols.size() > SymbolBits)
        throw TCommandError("Too many symbols to search at once: " +
                            std::to_string(symbols.size()));
    keyed.reserve(2 * symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const auto s = static_cast<std::uint32_t>(i);
        // Both words are looked for, as the comparison with each symbol's J word and then its
        // JAL word does; a word equal to both (never, for words that MakeSymbol made) matches
        // twice.
        keyed.push_back({symbols[i].JWord, s, tCallKind::J});
        keyed.push_back({symbols[i].JALWord, s, tCallKind::JAL});
    }
    // Word, then symbol index, then J before JAL: the matches of one word in comparison order.
    std::sort(keyed.begin(), keyed.end(), [](const tKeyed& a, const tKeyed& b) {
        if (a.Word != b.Word)
            return a.Word < b.Word;
        if (a.Symbol != b.Symbol)
            return a.Symbol < b.Symbol;
        return a.Kind == tCallKind::J && b.Kind == tCallKind::JAL;
    });

    std::size_t slots = 16;
    while (slots < 2 * keyed.size()) // at most half full: one or two probes
        slots *= 2;
    slotMask_ = static_cast<std::uint32_t>(slots - 1);
    slots_.assign(slots, tSlot{0, 0});
    entries_.reserve(keyed.size());
    for (std::size_t k = 0; k < keyed.size();) {
        const std::uint32_t word = keyed[k].Word;
        const auto first = static_cast<std::uint32_t>(entries_.size());
        for (; k < keyed.size() && keyed[k].Word == word; ++k)
            entries_.push_back(keyed[k].Symbol | (keyed[k].Kind == tCallKind::JAL ? KindJal : 0));
        entries_.back() |= LastOfWord;
        if (!IsJump(word))
            continue; // a hand-made word that no J or JAL instruction can be: never matched
        std::uint32_t slot = Hash(word) & slotMask_;
        while (slots_[slot].Word != 0)
            slot = (slot + 1) & slotMask_;
        slots_[slot] = {word, first};
        const std::uint32_t h = Hash(word) >> (32 - FilterBits);
        filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
    }
}

template <typename Matches>
void TCallIndex::ScanBlock(const std::uint8_t* block, std::size_t words, std::uint64_t base,
                           tScratch& scratch, Matches& out) const {
    std::vector<std::uint32_t>& candidates = scratch.Candidates;
    std::vector<std::uint32_t>& survivors = scratch.Survivors;
    candidates.resize(words + 8);
    survivors.resize(words + 8);

    // 1. The opcode test.
    std::size_t n = 0;
#ifdef CALLSITE64_HAVE_AVX2_PATH
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    if (avx2) {
        const std::size_t whole = words - words % 8;
        n = CandidatesAvx2(block, whole, candidates.data());
        const std::size_t tail =
            CandidatesPortable(block + 4 * whole, words - whole, candidates.data() + n);
        for (std::size_t k = n; k < n + tail; ++k)
            candidates[k] += static_cast<std::uint32_t>(whole);
        n += tail;
    } else
#endif
    {
        n = CandidatesPortable(block, words, candidates.data());
    }

    // 2. The bitmap.
    std::size_t m = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t i = candidates[k];
        const std::uint32_t h = Hash(LoadBigEndian(block + 4 * i)) >> (32 - FilterBits);
        survivors[m] = i;
        m += (filter_[h >> 6] >> (h & 63)) & 1;
    }

    // 3. The exact table.
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint32_t i = survivors[k];
        const std::uint32_t word = LoadBigEndian(block + 4 * i);
        for (std::uint32_t slot = Hash(word) & slotMask_; slots_[slot].Word != 0;
             slot = (slot + 1) & slotMask_) {
            const tSlot& s = slots_[slot];
            if (s.Word == word) {
                const std::uint64_t offset = base + 4 * std::uint64_t{i};
                for (const std::uint32_t* e = entries_.data() + s.First;; ++e) {
                    out.push_back(
                        {offset, *e & SymbolBits, (*e & KindJal) ? tCallKind::JAL : tCallKind::J});
                    if (*e & LastOfWord)
                        break;
                }
                break;
            }
        }
    }
}

template void TCallIndex::ScanBlock(const std::uint8_t*, std::size_t, std::uint64_t, tScratch&,
                                    tCallMatches&) const;

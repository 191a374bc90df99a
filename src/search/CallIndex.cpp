#include "search/CallIndex.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "io/Errors.h"

// The first test is built for AVX2 as well as for every machine, and the better build for the
// machine is chosen when the program starts (not under ThreadSanitizer, whose runtime is not
// ready when the choice is made).
#if defined(__x86_64__) && !defined(CALLSITE64_NO_CLONES)
#define CALLSITE64_CLONED __attribute__((target_clones("avx2", "default")))
#else
#define CALLSITE64_CLONED
#endif

namespace {

std::uint32_t LoadGroup(const std::uint8_t* p) {
    std::uint32_t group;
    std::memcpy(&group, p, 4);
    return group;
}

// A big-endian word as a group loaded from memory holding its bytes in order, and back.
constexpr std::uint32_t NativeOfBigEndian(std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(v);
    return v;
}

// The position of the lowest bit set, and 31 for none: never a branch for the case of none, whose
// position is written but not counted.
[[gnu::always_inline]] inline std::uint32_t Lowest(std::uint32_t bits) {
    return static_cast<std::uint32_t>(std::countr_zero(bits | 0x80000000u));
}

// 32 words at a time: their comparisons as the bits of one mask, a loop the compiler vectorises
// (with AVX2: four loads, tests and compares). Nearly every mask has at most two bits set; those
// two are written without a branch, and the rare third and later ones by a loop. The last
// words, fewer than 32, one by one, also without a branch. `out` has room for two positions
// more than the candidates.
[[gnu::always_inline]] inline std::size_t Candidates(const std::uint8_t* block, std::size_t words,
                                                     std::uint32_t mask, std::uint32_t pattern,
                                                     std::uint32_t* out) {
    std::size_t n = 0, i = 0;
    for (; i + 32 <= words; i += 32) {
        std::uint32_t bits = 0;
        for (unsigned j = 0; j < 32; ++j)
            bits |= std::uint32_t{(LoadGroup(block + 4 * (i + j)) & mask) == pattern} << j;
        const auto first = static_cast<std::uint32_t>(i);
        out[n] = first + Lowest(bits);
        n += bits != 0;
        bits &= bits - 1;
        out[n] = first + Lowest(bits);
        n += bits != 0;
        bits &= bits - 1;
        while (bits != 0)
            [[unlikely]] {
                out[n++] = first + Lowest(bits);
                bits &= bits - 1;
            }
    }
    for (; i < words; ++i) {
        out[n] = static_cast<std::uint32_t>(i);
        n += (LoadGroup(block + 4 * i) & mask) == pattern;
    }
    return n;
}

CALLSITE64_CLONED std::size_t CandidatesForThisMachine(const std::uint8_t* block, std::size_t words,
                                                       std::uint32_t mask, std::uint32_t pattern,
                                                       std::uint32_t* out) {
    return Candidates(block, words, mask, pattern, out);
}

std::size_t CandidatesBaseline(const std::uint8_t* block, std::size_t words, std::uint32_t mask,
                               std::uint32_t pattern, std::uint32_t* out) {
    return Candidates(block, words, mask, pattern, out);
}

} // namespace

void TCallIndex::Build(const std::vector<tSymbol>& symbols, tFormat storedOrder) {
    order_ = storedOrder;
    if (symbols.size() > tCallMatch::SymbolLimit)
        RaiseCommandError("Too many symbols to search at once: " + std::to_string(symbols.size()));

    // The bits on which all words agree, as a mask and pattern on the stored groups: the byte
    // order's conversion moves the bits of mask, pattern and word alike.
    std::uint32_t all = ~0u, any = 0;
    bool pairs = true;
    for (const tSymbol& s : symbols) {
        all &= s.JWord & s.JALWord;
        any |= s.JWord | s.JALWord;
        pairs = pairs && s.JWord >> 26 == OpcodeJ && s.JALWord == (s.JWord | JalBit);
    }
    // Only the J and JAL opcodes are equal but for that bit, so a word whose key is a symbol's J
    // word is that symbol's J or JAL word.
    static_assert((OpcodeJ << 26 | JalBit) == OpcodeJAL << 26);
    pairs_ = pairs;
    keyMask_ = pairs ? ~JalBit : ~0u;
    const std::uint32_t agree = ~(all ^ any);
    groupMask_ = ConvertGroup(NativeOfBigEndian(agree), order_);
    groupPattern_ = ConvertGroup(NativeOfBigEndian(all & agree), order_);
    // With many shared bits, few words that call no symbol pass the first test (one in 2^10
    // or fewer), and the bitmap would only delay the many that do call one.
    useFilter_ = std::popcount(agree) < 10;
    filter_.assign(useFilter_ ? (std::size_t{1} << FilterBits) / 64 : 0, 0);

    std::size_t slots = 16;
    const std::size_t keys = (pairs ? 1 : 2) * symbols.size();
    while (slots < 2 * keys) // at most half full: one or two probes
        slots *= 2;
    slotShift_ = 32 - static_cast<unsigned>(std::countr_zero(slots));
    slotMask_ = static_cast<std::uint32_t>(slots - 1);
    slots_.assign(slots, tSlot{0, EmptySlot});
    several_.clear();

    // The keys of each symbol, in array order: the order of the comparisons; both words, J then
    // JAL, or with pairs the J word alone. A key met again (symbols at one address, or a word
    // that is both a J and a JAL word, which MakeSymbol never makes) keeps its first entry in the
    // slot and its later ones aside, in order.
    struct tLater {
        std::uint32_t Slot;
        std::uint32_t Entry;
    };
    std::vector<tLater> later;
    const auto insert = [&](std::uint32_t word, std::uint32_t entry) {
        std::uint32_t slot = Hash(word) >> slotShift_;
        for (; slots_[slot].Entry != EmptySlot; slot = (slot + 1) & slotMask_) {
            if (slots_[slot].Word == word) {
                later.push_back({slot, entry});
                return;
            }
        }
        slots_[slot] = {word, entry};
        if (useFilter_) {
            const std::uint32_t h = Hash(word) >> (32 - FilterBits);
            filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
    };
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const auto s = static_cast<std::uint32_t>(i);
        insert(symbols[i].JWord, s);
        if (!pairs)
            insert(symbols[i].JALWord, s | KindJal);
    }

    // The words of several symbols: their entries together in several_, the slot's first.
    std::stable_sort(later.begin(), later.end(),
                     [](const tLater& a, const tLater& b) { return a.Slot < b.Slot; });
    for (std::size_t k = 0; k < later.size();) {
        tSlot& slot = slots_[later[k].Slot];
        const std::uint32_t first = slot.Entry;
        slot.Entry = Several | static_cast<std::uint32_t>(several_.size());
        several_.push_back(first);
        for (const std::uint32_t at = later[k].Slot; k < later.size() && later[k].Slot == at; ++k)
            several_.push_back(later[k].Entry);
        several_.back() |= LastOfWord;
    }
}

std::uint32_t TCallIndex::Word(const std::uint8_t* group) const {
    return NativeOfBigEndian(ConvertGroup(LoadGroup(group), order_));
}

std::size_t FindCandidates(const std::uint8_t* block, std::size_t words, std::uint32_t mask,
                           std::uint32_t pattern, std::uint32_t* out, tCandidateBuild build) {
    return build == tCandidateBuild::ForThisMachine
               ? CandidatesForThisMachine(block, words, mask, pattern, out)
               : CandidatesBaseline(block, words, mask, pattern, out);
}

void TCallIndex::ScanBlock(const std::uint8_t* block, std::size_t words, std::uint64_t base,
                           tScratch& scratch, tCallMatches& out) const {
    // Room for the candidate writes past the last candidate and the look-ahead past the last
    // survivor.
    constexpr std::size_t Slack = 64;
    scratch.Candidates.resize(words + Slack);
    scratch.SurvivorWords.resize(words + Slack);
    std::uint32_t* candidates = scratch.Candidates.data();
    // The survivors take the candidates' places, never overtaking them.
    std::uint32_t* survivors = candidates;
    std::uint32_t* survivorWords = scratch.SurvivorWords.data();

    // 1. The shared bits.
    const std::size_t n = FindCandidates(block, words, groupMask_, groupPattern_, candidates);

    // 2. The bitmap.
    std::size_t m = 0;
    if (useFilter_) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t i = candidates[k];
            const std::uint32_t word = Word(block + 4 * i);
            const std::uint32_t h = Hash(Key(word)) >> (32 - FilterBits);
            survivors[m] = i;
            survivorWords[m] = word;
            m += (filter_[h >> 6] >> (h & 63)) & 1;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k)
            survivorWords[k] = Word(block + 4 * candidates[k]);
        m = n;
    }

    // 3. The exact table. The slot of a survivor a few places ahead is fetched early, so that
    // the lookups' cache misses overlap; past the last survivor the words are stale but their
    // slots still lie in the table.
    constexpr std::size_t Ahead = 8;
    for (std::size_t k = 0; k < m; ++k) {
        __builtin_prefetch(&slots_[Hash(Key(survivorWords[k + Ahead])) >> slotShift_]);
        const std::uint32_t word = survivorWords[k];
        const std::uint32_t key = Key(word);
        for (std::uint32_t slot = Hash(key) >> slotShift_;; slot = (slot + 1) & slotMask_) {
            const tSlot s = slots_[slot];
            if (s.Entry == EmptySlot)
                break;
            if (s.Word != key)
                continue;
            const std::uint64_t offset = base + 4 * std::uint64_t{survivors[k]};
            const std::uint32_t kind = KindOf(word);
            if (!(s.Entry & Several)) {
                out.push_back(Match(offset, s.Entry | kind));
                break;
            }
            for (const std::uint32_t* e = several_.data() + (s.Entry & ~Several);; ++e) {
                out.push_back(Match(offset, *e | kind));
                if (*e & LastOfWord)
                    break;
            }
            break;
        }
    }
}

#include "search/ReferenceSearch.h"

#include <algorithm>

#include "search/ImagePass.h"
#include "search/References.h"
#include "search/Workers.h"

namespace {

// The words a pair may reach past a lui.
constexpr std::size_t Reach = HiLoWindow;

// What one part of the pass found, and its first and last words, for the pairs that cross into
// the next part.
struct tPartReferences {
    std::vector<tReference> Found;
    std::vector<std::uint32_t> Head, Tail; // at most Reach words each
    std::uint64_t Start = 0, End = 0;      // offsets of the part's first word and past its last
    bool Seen = false;
};

std::uint32_t LoadBigEndian(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
           at[3];
}

// The pairs of the words [0, count) of `words` whose low instruction lies at or after `from`
// (the index of the first word not scanned before), appended to `out`.
void FindFrom(const std::vector<std::uint32_t>& words, std::size_t from, std::uint64_t base,
              const TAddressSet& addresses, std::vector<tReference>& scratch,
              std::vector<tReference>& out) {
    scratch.clear();
    FindReferences(words.data(), words.size(), words.size(), base, addresses, scratch);
    const std::uint64_t first = base + 4 * from;
    for (const tReference& r : scratch)
        if (r.Offset >= first)
            out.push_back(r);
}

} // namespace

tReferenceFinds FindSymbolReferences(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
                                     bool unpack, TWorkers& workers,
                                     const std::vector<tBlock>* known) {
    tReferenceFinds finds;
    if (symbols.empty() || romInfo.FileName.empty())
        return finds;
    // The symbols by address, and the set of addresses looked for.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> byAddress(symbols.size());
    std::vector<std::uint32_t> addresses(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        byAddress[i] = {symbols[i].Address, static_cast<std::uint32_t>(i)};
        addresses[i] = symbols[i].Address;
    }
    std::sort(byAddress.begin(), byAddress.end());
    TAddressSet set;
    set.Build(std::move(addresses));

    // Each thread's words, with the last Reach words of the run before in front of them.
    struct tScratch {
        std::vector<std::uint32_t> Words;
        std::vector<tReference> Found;
    };
    std::vector<tScratch> scratch(workers.Count());
    TPartResults<tPartReferences> parts(workers.Count());
    // A run is read a piece at a time, each piece with the last words of the one before.
    constexpr std::size_t PieceWords = 16384;
    const auto visitPiece = [&](tPartReferences& part, tScratch& s, const std::uint8_t* bytes,
                                std::size_t count, std::uint64_t base) {
        if (!part.Seen) {
            part.Seen = true;
            part.Start = base;
            part.End = base;
        }
        // Words before this piece's first reach into it only when they are its neighbours.
        const std::size_t carried = part.End == base ? part.Tail.size() : 0;
        s.Words.resize(carried + count);
        std::copy(part.Tail.begin(), part.Tail.begin() + static_cast<std::ptrdiff_t>(carried),
                  s.Words.begin());
        for (std::size_t i = 0; i < count; ++i)
            s.Words[carried + i] = LoadBigEndian(bytes + 4 * i);
        FindFrom(s.Words, carried, base - 4 * carried, set, s.Found, part.Found);
        if (part.Head.size() < Reach && part.End == base) {
            const std::size_t more = std::min(Reach - part.Head.size(), count);
            part.Head.insert(part.Head.end(), s.Words.begin() + carried,
                             s.Words.begin() + carried + more);
        }
        const std::size_t keep = std::min(Reach, s.Words.size());
        part.Tail.assign(s.Words.end() - keep, s.Words.end());
        part.End = base + 4 * count;
    };
    const auto visit = [&](std::size_t slot, const tWordRun& run, const tBlock*, unsigned w) {
        tPartReferences& part = parts.Of(slot, w);
        for (std::size_t i = 0; i < run.Count; i += PieceWords)
            visitPiece(part, scratch[w], run.Words + 4 * i, std::min(PieceWords, run.Count - i),
                       run.Base + 4 * i);
    };
    tPassLayout layout;
    PassOverImage(
        romInfo, {unpack, tWordOrder::BigEndian, known}, workers, visit,
        [](const std::vector<tBlock>&) {}, layout);
    finds.Blocks = layout.Blocks;

    const std::vector<tPartReferences*> ordered = parts.Ordered(layout);
    // The pairs whose lui lies in the tail of one plain part and whose low instruction lies in
    // the next, when the two are neighbours in the file.
    std::vector<tReference> stitchScratch;
    for (std::size_t p = 0; p + 1 < ordered.size(); ++p) {
        tPartReferences* a = ordered[p];
        tPartReferences* b = ordered[p + 1];
        if (!a || !b || layout.Parts[p].Block != tWordRun::NoBlock ||
            layout.Parts[p + 1].Block != tWordRun::NoBlock || a->End != b->Start ||
            a->Tail.empty() || b->Head.empty())
            continue;
        std::vector<std::uint32_t> words = a->Tail;
        words.insert(words.end(), b->Head.begin(), b->Head.end());
        std::vector<tReference> crossing;
        FindFrom(words, a->Tail.size(), a->End - 4 * a->Tail.size(), set, stitchScratch, crossing);
        std::erase_if(crossing,
                      [&](const tReference& r) { return r.Kind != tReferenceKind::HiLo; });
        if (crossing.empty())
            continue;
        crossing.insert(crossing.end(), b->Found.begin(), b->Found.end());
        std::stable_sort(
            crossing.begin(), crossing.end(),
            [](const tReference& x, const tReference& y) { return x.Offset < y.Offset; });
        b->Found = std::move(crossing);
    }

    // One match for each symbol at each reference's address.
    for (std::size_t p = 0; p < ordered.size(); ++p) {
        if (!ordered[p])
            continue;
        const tImagePart& part = layout.Parts[p];
        for (const tReference& r : ordered[p]->Found) {
            const auto [first, last] =
                std::equal_range(byAddress.begin(), byAddress.end(),
                                 std::pair<std::uint32_t, std::uint32_t>{r.Address, 0},
                                 [](const auto& x, const auto& y) { return x.first < y.first; });
            const tCallKind kind = r.Kind == tReferenceKind::Ptr ? tCallKind::Ptr : tCallKind::HiLo;
            const auto hiWords = static_cast<std::uint8_t>((r.Offset - r.HiOffset) / 4);
            for (auto it = first; it != last; ++it) {
                if (part.Block == tWordRun::NoBlock) {
                    finds.Matches.push_back(tCallMatch(r.Offset, it->second, kind));
                    if (unpack)
                        finds.Places.push_back({});
                } else {
                    finds.Matches.push_back(tCallMatch(part.Offset, it->second, kind));
                    finds.Places.push_back({part.Block, static_cast<std::uint32_t>(r.Offset)});
                }
                finds.HiWords.push_back(hiWords);
            }
        }
    }
    return finds;
}

#include "search/CallSearch.h"

#include "io/Hex.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "io/Errors.h"
#include "io/InputFile.h"
#include "search/CallIndex.h"
#include "search/CallWords.h"
#include "search/ImagePass.h"
#include "search/Workers.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

namespace {

// The address's digits in an offset text.
std::string_view AddressDigits(std::string_view offsetText) {
    const std::size_t skip = (!offsetText.empty() && offsetText[0] == '$') ? 1 : 2;
    return offsetText.size() > skip ? offsetText.substr(skip, 8) : std::string_view();
}

} // namespace

std::optional<std::uint32_t> SymbolAddressOf(std::string_view offsetText) {
    const std::string_view digits = AddressDigits(offsetText);
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return value;
}

std::uint32_t ParseSymbolAddress(std::string_view offsetText) {
    if (const std::optional<std::uint32_t> address = SymbolAddressOf(offsetText))
        return *address;
    RaiseConvertError("'$" + std::string(AddressDigits(offsetText)) +
                      "' is not a valid hexadecimal address (offset text \"" +
                      std::string(offsetText) + "\")");
}

tSymbol MakeSymbol(const tRowRef& row) {
    return MakeSymbol(row.Detail, ParseSymbolAddress(row.Caption));
}

tSymbol MakeSymbol(std::string_view name, std::uint32_t address) {
    return {std::string(name), MakeCallWord(OpcodeJ, address), MakeCallWord(OpcodeJAL, address),
            address};
}

struct TScanner::tMemory {
    TCallIndex Index;
    TCallIndex::tScratch Scratch;
    // One fixed block buffer: the image is never wholly in memory. On a page of its own, which
    // the kernel copies into faster than into one at malloc's alignment.
    alignas(4096) std::array<std::uint8_t, ScanBlockSize> Block;
    // The threads of a scan of an image by name, each with scratch of its own.
    std::unique_ptr<TWorkers> Workers = std::make_unique<TWorkers>(1);
    std::vector<TCallIndex::tScratch> WorkerScratch = std::vector<TCallIndex::tScratch>(1);
};

TScanner::TScanner() : memory_(std::make_unique<tMemory>()) {}
TScanner::~TScanner() = default;
TScanner::TScanner(TScanner&&) noexcept = default;
TScanner& TScanner::operator=(TScanner&&) noexcept = default;

void TScanner::SetThreads(unsigned threads) {
    memory_->Workers = std::make_unique<TWorkers>(threads);
    memory_->WorkerScratch.resize(memory_->Workers->Count());
}

TWorkers& TScanner::Workers() {
    return *memory_->Workers;
}

namespace {

// Room kept from an earlier search with far more matches is given back.
void GiveBackRoom(tCallMatches& matches) {
    constexpr std::size_t KeptRoom = std::size_t{1} << 20; // matches: 8 MiB
    if (matches.capacity() > KeptRoom && matches.capacity() > 4 * matches.size())
        matches.shrink_to_fit();
}

} // namespace

const tCallMatches& TScanner::Scan(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols) {
    // Emptied before the image is opened: a file that cannot be opened leaves no matches of an
    // earlier scan, whose symbols are not these.
    matches_.clear();
    // On one thread the file is read in order straight into the matches, with no parts to put
    // together.
    if (memory_->Workers->Count() == 1) {
        // The image must stay as it was loaded while it is read (see PassOverImage).
        TInputFile image(romInfo.FileName, tKeptSize{romInfo.Size});
        const tCallMatches& found = Scan(image, romInfo.Format, symbols);
        image.CheckUnchanged();
        return found;
    }
    std::vector<tBlock> noBlocks;
    tInnerPlaces noPlaces;
    return ScanImage(romInfo, symbols, false, noBlocks, noPlaces, nullptr);
}

const tCallMatches& TScanner::Scan(TInputFile& image, tFormat storedOrder,
                                   const std::vector<tSymbol>& symbols) {
    matches_.clear();
    if (!symbols.empty()) {
        // The index tests the words as stored, so the blocks are read and never converted.
        tMemory& m = *memory_;
        m.Index.Build(symbols, storedOrder);
        // A block within a hole of a sparse file is zeros, which hold no call: it is not read.
        const std::vector<tFileHole> holes = image.Holes(ScanBlockSize);
        auto hole = holes.begin();
        std::uint64_t base = 0;
        for (;;) {
            while (hole != holes.end() && hole->End < base + ScanBlockSize)
                ++hole;
            if (hole != holes.end() && hole->Offset <= base) {
                if (base + ScanBlockSize > tCallMatch::OffsetLimit)
                    RaiseFileError("search", image.Path(), "the image is larger than 1 TiB");
                image.Skip(ScanBlockSize);
                base += ScanBlockSize;
                continue;
            }
            const std::size_t n = image.Read(m.Block.data(), ScanBlockSize);
            if (n == 0)
                break;
            if (base + n > tCallMatch::OffsetLimit)
                RaiseFileError("search", image.Path(), "the image is larger than 1 TiB");
            m.Index.ScanBlock(m.Block.data(), n / 4, base, m.Scratch, matches_);
            base += n;
            if (n < ScanBlockSize)
                break;
        }
    }
    GiveBackRoom(matches_);
    return matches_;
}

const tCallMatches& TScanner::ScanUnpacking(const tRomInfo& romInfo,
                                            const std::vector<tSymbol>& symbols,
                                            std::vector<tBlock>& blocks, tInnerPlaces& places,
                                            const std::vector<tBlock>* known) {
    return ScanImage(romInfo, symbols, true, blocks, places, known);
}

const tCallMatches& TScanner::ScanImage(const tRomInfo& romInfo,
                                        const std::vector<tSymbol>& symbols, bool unpack,
                                        std::vector<tBlock>& blocks, tInnerPlaces& places,
                                        const std::vector<tBlock>* known) {
    matches_.clear();
    places.clear();
    blocks.clear();
    if (symbols.empty())
        return matches_;
    tMemory& m = *memory_;
    if (romInfo.Size > 0 && static_cast<std::uint64_t>(romInfo.Size) > tCallMatch::OffsetLimit)
        RaiseFileError("search", romInfo.FileName, "the image is larger than 1 TiB");
    // Unpacked bytes are big-endian, so with unpacking every word is converted to that order;
    // without it the index tests the words as stored.
    m.Index.Build(symbols, unpack ? FormatN64 : romInfo.Format);
    // Each part's matches; a block's at their offsets within its unpacked bytes.
    TPartResults<tCallMatches> results(m.Workers->Count());
    const auto visit = [&](std::size_t slot, const tWordRun& run, const tBlock*, unsigned w) {
        tCallMatches& out = results.Of(slot, w);
        constexpr std::size_t Words = ScanBlockSize / 4;
        for (std::size_t i = 0; i < run.Count; i += Words)
            m.Index.ScanBlock(run.Words + 4 * i, std::min(Words, run.Count - i), run.Base + 4 * i,
                              m.WorkerScratch[w], out);
    };
    // The parts' matches in file order, a block's at the block's offset with their places
    // beside them, each part copied into its place on its own thread.
    tPassLayout layout;
    const auto collect = [&] {
        blocks = layout.Blocks;
        const std::vector<tCallMatches*> parts = results.Ordered(layout);
        std::vector<std::size_t> start(parts.size() + 1, 0);
        for (std::size_t p = 0; p < parts.size(); ++p)
            start[p + 1] = start[p] + (parts[p] ? parts[p]->size() : 0);
        // Left without values: each part's thread writes its own.
        matches_.resize(start.back());
        if (unpack)
            places.resize(start.back());
        m.Workers->Run(
            parts.size(),
            [&](std::size_t p, unsigned) {
                if (!parts[p])
                    return;
                tCallMatches& found = *parts[p];
                const tImagePart& part = layout.Parts[p];
                if (part.Block == tWordRun::NoBlock) {
                    std::copy(found.begin(), found.end(), matches_.begin() + start[p]);
                    if (unpack)
                        std::fill(places.begin() + start[p], places.begin() + start[p + 1],
                                  tInnerPlace{});
                } else {
                    for (std::size_t i = 0; i < found.size(); ++i) {
                        const tCallMatch inner = found[i];
                        places[start[p] + i] = {part.Block,
                                                static_cast<std::uint32_t>(inner.Offset())};
                        matches_[start[p] + i] =
                            tCallMatch(part.Offset, inner.Symbol(), inner.Kind());
                    }
                }
                // Its memory given back (assigning an empty one would keep it).
                tCallMatches().swap(found);
            },
            8); // as the pass shares out its pieces
    };
    try {
        // The matches are kept by slot, so a block may be visited as soon as it is found.
        PassOverImage(
            romInfo,
            {.Unpack = unpack,
             .Order = unpack ? tWordOrder::BigEndian : tWordOrder::Stored,
             .Blocks = known,
             .VisitBlocksAsFound = true},
            *m.Workers, visit, [](const std::vector<tBlock>&) {}, layout);
    } catch (...) {
        collect();
        throw;
    }
    collect();
    GiveBackRoom(matches_);
    return matches_;
}

void AppendResults(const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                   TSortedRowList& results, std::size_t firstTag) {
    if (firstTag > UINT32_MAX || matches.size() > UINT32_MAX - firstTag)
        throw std::length_error("Too many results for one list");
    // Each name is staged once, when its first row comes, so it is keyed once, not once per row.
    std::vector<std::uint32_t> captions(symbols.size(), UINT32_MAX);
    try {
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const tCallMatch match = matches[i];
            std::uint32_t& caption = captions.at(match.Symbol());
            if (caption == UINT32_MAX)
                caption = results.StageCaption(symbols[match.Symbol()].Name);
            char offset[18];
            results.Stage(caption,
                          std::string_view(offset, WriteOffsetText(match.Offset(), offset)),
                          static_cast<std::uint32_t>(firstTag + i));
        }
    } catch (...) {
        results.Commit();
        throw;
    }
    results.Commit();
}

std::size_t ResultOrderChunks(std::size_t matches, std::size_t symbols, unsigned threads) {
    // Each chunk counts every symbol's rows and has a place of its own for every name, so chunks
    // pay only where the matches far outnumber the symbols (overlays give a few call words many
    // symbols).
    if (matches < (std::size_t{1} << 18))
        return 1;
    return std::clamp<std::size_t>(matches / (2 * std::max<std::size_t>(symbols, 1)), 1,
                                   std::max(threads, 1u));
}

tResultOrder ResultOrder(const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                         tTieOrder ties, TWorkers* workers) {
    // The matches are counted, and later laid out, in chunks, each on one thread.
    const std::size_t chunks =
        workers ? ResultOrderChunks(matches.size(), symbols.size(), workers->Count()) : 1;
    const std::size_t chunkSize = (matches.size() + chunks - 1) / chunks;
    const auto run = [&](const std::function<void(std::size_t)>& work) {
        if (chunks == 1)
            work(0);
        else
            workers->Run(chunks, [&](std::size_t c, unsigned) { work(c); });
    };
    const auto chunkRange = [&](std::size_t c) {
        return std::pair{std::min(matches.size(), c * chunkSize),
                         std::min(matches.size(), (c + 1) * chunkSize)};
    };
    // The rows of each symbol in each chunk, chunk by chunk (each thread counts into its own).
    // The loops over them below go chunk by chunk too, reading each chunk's counts in order.
    std::vector<std::uint32_t> perChunk(symbols.size() * chunks, 0);
    run([&](std::size_t c) {
        const auto [from, to] = chunkRange(c);
        std::uint32_t* counts = perChunk.data() + c * symbols.size();
        for (std::size_t i = from; i < to; ++i)
            ++counts[matches[i].Symbol()];
    });
    // Only the symbols that have rows need a place.
    std::vector<std::uint32_t> rows(perChunk.begin(), perChunk.begin() + symbols.size());
    for (std::size_t c = 1; c < chunks; ++c) {
        const std::uint32_t* counts = perChunk.data() + c * symbols.size();
        for (std::size_t i = 0; i < symbols.size(); ++i)
            rows[i] += counts[i];
    }
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (rows[i] != 0)
            found.push_back(static_cast<std::uint32_t>(i));
    // Each one's place among them ordered by name, as the list collates them; equal names share
    // one place unless symbol by symbol is asked for.
    TCaptionCollator collator;
    std::vector<TCaptionCollator::tCaption> names;
    names.reserve(found.size());
    for (const std::uint32_t i : found)
        names.emplace_back(std::string_view(symbols[i].Name));
    std::vector<std::uint32_t> byName(found.size());
    for (std::size_t k = 0; k < byName.size(); ++k)
        byName[k] = static_cast<std::uint32_t>(k);
    collator.SortIds(byName, names);

    // A counting sort by that place keeps the scan order among equals: each chunk's rows of a
    // place after those of the chunks before it.
    std::vector<std::size_t> next; // the first row of each place, once its rows are counted
    next.reserve(found.size());
    std::vector<std::uint32_t>& key = rows; // each found symbol's place, once its rows are counted
    for (std::size_t k = 0; k < byName.size(); ++k) {
        const std::uint32_t s = found[byName[k]];
        if (k == 0 || ties == tTieOrder::SymbolBySymbol ||
            symbols[s].Name != symbols[found[byName[k - 1]]].Name)
            next.push_back(0);
        next.back() += rows[s];
        key[s] = static_cast<std::uint32_t>(next.size() - 1);
    }
    const std::size_t places = next.size();
    std::size_t at = 0;
    for (std::size_t& n : next)
        at += std::exchange(n, at);
    // Where each chunk's rows of each place begin, chunk by chunk, by place.
    std::vector<std::size_t> start(places * (chunks - 1));
    if (chunks > 1) {
        std::vector<std::size_t> counts(places);
        for (std::size_t c = 0; c + 1 < chunks; ++c) {
            std::fill(counts.begin(), counts.end(), 0);
            const std::uint32_t* chunkRows = perChunk.data() + c * symbols.size();
            for (const std::uint32_t s : found)
                counts[key[s]] += chunkRows[s];
            std::size_t* chunkStart = start.data() + c * places;
            for (std::size_t p = 0; p < places; ++p) {
                chunkStart[p] = next[p];
                next[p] += counts[p];
            }
        }
    }
    tResultOrder order(matches.size()); // each entry written once, below
    run([&](std::size_t c) {
        const auto [from, to] = chunkRange(c);
        std::size_t* chunkNext = c + 1 < chunks ? start.data() + c * places : next.data();
        for (std::size_t i = from; i < to; ++i)
            order[chunkNext[key[matches[i].Symbol()]]++] = static_cast<std::uint32_t>(i);
    });
    return order;
}

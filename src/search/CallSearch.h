#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rom/RomLoader.h"
#include "search/CallWords.h" // IWYU pragma: export
#include "search/ImageRuns.h"
#include "search/LargeArrays.h"
#include "symbols/SortedRowList.h"

class TInputFile;
class TWorkers;

// A symbol prepared for the scan: the one J word and the one JAL word that reach its address.
struct tSymbol {
    std::string Name;
    std::uint32_t JWord = 0;
    std::uint32_t JALWord = 0;
    std::uint32_t Address = 0; // the row's address, which the words hold only in part
};

// What a match is: a J or a JAL word, or a function's address stored in a word (PTR) or built by
// a lui and an addiu or ori (HILO).
enum class tCallKind : std::uint8_t { J, JAL, Ptr, HiLo };

// "J", "JAL", "PTR", "HILO".
constexpr std::string_view CallKindName(tCallKind kind) {
    constexpr std::string_view Names[] = {"J", "JAL", "PTR", "HILO"};
    return Names[static_cast<std::uint8_t>(kind) & 3];
}

// One call site (or reference): the file offset of the instruction word, the index of the
// matching symbol in the scan's array and its kind, in 64 bits (a scan may find hundreds of
// thousands).
class tCallMatch {
public:
    // Offsets below 2^40 (multiples of 4), symbol indexes below 2^24.
    static constexpr std::uint64_t OffsetLimit = std::uint64_t{1} << 40;
    static constexpr std::uint32_t SymbolLimit = std::uint32_t{1} << 24;

    constexpr tCallMatch() = default;
    constexpr tCallMatch(std::uint64_t offset, std::uint32_t symbol, tCallKind kind)
        : bits_((offset >> 2) << 26 | std::uint64_t{static_cast<std::uint8_t>(kind)} << 24 |
                symbol) {}

    constexpr std::uint64_t Offset() const { return (bits_ >> 26) << 2; }
    constexpr std::uint32_t Symbol() const {
        return static_cast<std::uint32_t>(bits_) & (SymbolLimit - 1);
    }
    constexpr tCallKind Kind() const { return static_cast<tCallKind>((bits_ >> 24) & 3); }

    constexpr bool operator==(const tCallMatch&) const = default;

private:
    std::uint64_t bits_ = 0;
};

// The matches of a scan, in scan order.
using tCallMatches = std::vector<tCallMatch, TLargeArrayAllocator<tCallMatch>>;

// The tSymbol of a symbol table row (caption: offset text, detail: name).
tSymbol MakeSymbol(const tRowRef& row);
// The same for a row whose address is known.
tSymbol MakeSymbol(std::string_view name, std::uint32_t address);

// Where a match of a search that unpacks lies: a block's index and the offset within its unpacked
// bytes, or NoBlock for the plain bytes of the file. The match's own offset is then the block's.
struct tInnerPlace {
    std::uint32_t Block = tWordRun::NoBlock;
    std::uint32_t Offset = 0;
};
using tInnerPlaces = std::vector<tInnerPlace, TLargeArrayAllocator<tInnerPlace>>;

// Scans an image for the words of symbols, keeping the memory it works in (the block buffer, the
// index, its scratch and the matches) from one scan to the next: a session searches again and
// again, and memory given back to the system between searches has to be faulted in again.
class TScanner {
public:
    TScanner();
    ~TScanner();
    TScanner(TScanner&&) noexcept;
    TScanner& operator=(TScanner&&) noexcept;

    // The matches of the last scan, valid until the next.
    const tCallMatches& Matches() const { return matches_; }
    // Empties the matches, then finds every call site of `symbols` in the image named by
    // `romInfo`, in the order of comparing each aligned word, in file order, with every symbol's
    // J word and then its JAL word, in array order. A failure part way leaves the matches found
    // so far.
    const tCallMatches& Scan(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols);
    // The same over an open image stored in `storedOrder`, read from its current position.
    const tCallMatches& Scan(TInputFile& image, tFormat storedOrder,
                             const std::vector<tSymbol>& symbols);
    // The same over an image in memory whose blocks are unpacked: the words of each block's
    // unpacked bytes are read in the place of its packed ones. `places` gets one entry a match.
    // `blocks` gets the blocks found, or `known` when given (see tPassOptions::Blocks).
    const tCallMatches& ScanUnpacking(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
                                      std::vector<tBlock>& blocks, tInnerPlaces& places,
                                      const std::vector<tBlock>* known = nullptr);

    // The threads that a scan of an image named by its tRomInfo runs on: one unless set.
    void SetThreads(unsigned threads);
    TWorkers& Workers();

private:
    const tCallMatches& ScanImage(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
                                  bool unpack, std::vector<tBlock>& blocks, tInnerPlaces& places,
                                  const std::vector<tBlock>* known);

    struct tMemory;
    std::unique_ptr<tMemory> memory_;
    tCallMatches matches_;
};

// The result rows of the matches (name, offset text), appended to the results list at once. The
// row of matches[i] has the tag firstTag + i, so that a caller that keeps the matches can find
// each row's match again.
void AppendResults(const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                   TSortedRowList& results, std::size_t firstTag = 0);

// How rows of equal function names from several symbols follow each other: in scan order, as one
// search appends them, or symbol by symbol, as one search per symbol appends them.
enum class tTieOrder { ScanOrder, SymbolBySymbol };

// The order in which an empty results list would hold the rows of `matches` once appended: the
// indexes of the matches by function name as the list collates, equal names as `ties` says. The
// rows themselves need not be made.
using tResultOrder = std::vector<std::uint32_t, TLargeArrayAllocator<std::uint32_t>>;
// With `workers`, a large order is made on their threads, in ResultOrderChunks chunks.
tResultOrder ResultOrder(const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                         tTieOrder ties, TWorkers* workers = nullptr);
// How many chunks ResultOrder shares the order of `matches` of `symbols` out in on `threads`
// threads: 1 for an order it makes on the calling thread alone.
std::size_t ResultOrderChunks(std::size_t matches, std::size_t symbols, unsigned threads);

#include "app/AppState.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "io/Errors.h"
#include "io/Hex.h"
#include "io/InputFile.h"
#include "io/SafeReplace.h"
#include "io/Text.h"
#include "search/ImagePass.h"
#include "search/Workers.h"
#include "symbols/ItemRunner.h"
#include "symbols/SymbolFile.h"

namespace {

// Tells the observer that the change it was told of is over, however it ended.
class TAnnounced {
public:
    explicit TAnnounced(TRowListObserver* observer) : observer_(observer) {}
    ~TAnnounced() {
        if (observer_)
            observer_->RowChanged();
    }
    TAnnounced(const TAnnounced&) = delete;
    TAnnounced& operator=(const TAnnounced&) = delete;

private:
    TRowListObserver* observer_;
};

// The threads of the scanner, lent to a reader of a large symbol file.
class TWorkersRunner : public TItemRunner {
public:
    explicit TWorkersRunner(TWorkers& workers) : workers_(workers) {}
    unsigned Threads() const override { return workers_.Count(); }
    void Run(std::size_t items,
             const std::function<void(std::size_t item, unsigned worker)>& work) override {
        workers_.Run(items, work);
    }

private:
    TWorkers& workers_;
};

void CheckIndex(const TSortedRowList& list, std::size_t index) {
    if (index >= list.Count())
        throw std::out_of_range("row index out of range");
}

} // namespace

void TAppState::ObserveRows(TRowListObserver* symbolTable, TRowListObserver* results) {
    symbolTableObserver_ = symbolTable;
    resultsObserver_ = results;
}

void TAppState::LoadRom(const std::string& path) {
    Status = tStatusValues{};
    RomInfo = tRomInfo{};
    Facts = tHeaderFacts{};
    SymbolTable.Clear();
    SymbolHomes.clear();
    SymbolHomeNames.clear();
    ClearResults();
    // One open for the summary and the header's facts.
    TInputFile file(path);
    tRomLoad load = ReadRom(file);
    RomInfo = std::move(load.RomInfo);
    Status = std::move(load.Status);
    Facts = ReadHeaderFacts(file);
    if (load.HeaderFailure)
        std::rethrow_exception(load.HeaderFailure);
}

void TAppState::LoadImageKeepingSymbols(const std::string& path) {
    TAppState image;
    image.LoadRom(path);
    RomInfo = std::move(image.RomInfo);
    Status = std::move(image.Status);
    Facts = std::move(image.Facts);
    ClearResults();
    Blocks.clear();
    Places.clear();
}

void TAppState::ReadSymbolFile(const std::string& path, TMessenger& messenger) {
    ReadSymbolFile(path, messenger, tSymbolFormat::Cod);
}

tSymbolFormat DetectSymbolFileFormat(const std::string& path) {
    TInputFile file(path);
    return DetectSymbolFormat(file);
}

tSymbolFormat DetectSymbolFileFormat(TInputFile& file) {
    return DetectSymbolFormat(file);
}

void TAppState::ReadSymbolFile(const std::string& path, TMessenger& messenger,
                               tSymbolFormat format) {
    // Emptied before the file is opened: one that cannot be opened leaves empty lists.
    ClearSymbols();
    TInputFile file(path);
    ReadOpenSymbolFile(file, messenger, format);
}

void TAppState::ReadSymbolFile(TInputFile& file, TMessenger& messenger, tSymbolFormat format) {
    ClearSymbols();
    ReadOpenSymbolFile(file, messenger, format);
}

void TAppState::ClearSymbols() {
    SymbolTable.Clear();
    ClearResults();
    SymbolFileSegments.clear();
    SymbolHomes.clear();
    SymbolHomeNames.clear();
}

void TAppState::ReadOpenSymbolFile(TInputFile& file, TMessenger& messenger, tSymbolFormat format) {
    TWorkersRunner runner(Scanner.Workers());
    tFormattedSymbolFile read =
        ReadFormattedSymbolFile(file, format, SymbolTable, messenger, &runner);
    for (const tMapSegment& s : read.Segments)
        SymbolFileSegments.push_back({s.RomOffset, s.RamAddress, s.Size, s.Name});
    SymbolHomes = std::move(read.Homes);
    SymbolHomeNames = std::move(read.HomeNames);
}

void TAppState::AppendSymbolsOf(TAppState&& other) {
    SymbolTable.Commit();
    other.SymbolTable.Commit();
    const auto homeBase = static_cast<std::uint32_t>(SymbolHomes.size());
    SymbolTable.Reserve(other.SymbolTable.Count());
    // The other table's rows in its file order are its order among equal captions: staged in
    // table order, they keep it.
    for (std::size_t i = 0; i < other.SymbolTable.Count(); ++i) {
        const tRowRef row = other.SymbolTable[i];
        const std::uint32_t tag = other.SymbolTable.Tag(i);
        const std::uint32_t caption = SymbolTable.StageCaption(row.Caption);
        SymbolTable.Stage(caption, row.Detail, tag == 0 ? 0 : homeBase + tag);
    }
    SymbolTable.Commit();
    // The other file's names follow this one's.
    const auto nameBase = static_cast<std::uint32_t>(SymbolHomeNames.size());
    for (tKeptHome home : other.SymbolHomes) {
        if (home.Name != 0)
            home.Name += nameBase;
        SymbolHomes.push_back(home);
    }
    SymbolHomeNames.insert(SymbolHomeNames.end(), other.SymbolHomeNames.begin(),
                           other.SymbolHomeNames.end());
    SymbolFileSegments.insert(SymbolFileSegments.end(), other.SymbolFileSegments.begin(),
                              other.SymbolFileSegments.end());
    ClearResults();
}

void TAppState::WriteSymbolFile(const std::string& path) const {
    ::WriteSymbolFile(path, SymbolTable);
}

std::optional<std::uint64_t> TAppState::RomOffsetIn(const std::string& segment,
                                                    std::uint32_t address) const {
    for (const tSegment& s : SymbolFileSegments)
        if (s.Name == segment && s.HoldsAddress(address))
            return s.RomOffset + (address - s.RamAddress);
    return std::nullopt;
}

std::vector<tNamedAddress> TAppState::NamedAddresses(tSymbolFormat format) const {
    std::vector<tNamedAddress> out;
    out.reserve(SymbolTable.Count());
    for (std::size_t i = 0; i < SymbolTable.Count(); ++i) {
        const tRowRef row = SymbolTable[i];
        try {
            tNamedAddress named{ParseSymbolAddress(row.Caption), row.Detail};
            if (format == tSymbolFormat::Splat) {
                const std::uint32_t tag = SymbolTable.Tag(i);
                if (tag != 0 && tag <= SymbolHomes.size()) {
                    const tKeptHome& home = SymbolHomes[tag - 1];
                    named.Size = home.Size;
                    if (home.HasRomOffset())
                        named.RomOffset = home.RomOffset;
                    else if (!HomeName(home).empty())
                        named.RomOffset = RomOffsetIn(HomeName(home), named.Address);
                }
            }
            out.push_back(named);
        } catch (const TConvertError& e) {
            RaiseCommandError("Cannot write row " + std::to_string(i + 1) + ", " +
                              EscapeControlBytes(row.Caption) + " \"" +
                              EscapeControlBytes(row.Detail) + "\", as a " +
                              std::string(SymbolFormatTitle(format)) + " symbol file: " + e.what());
        }
    }
    return out;
}

void TAppState::CheckCodWritable(std::string* text) const {
    // A line end or a Ctrl-Z would end the row's line early when the file is read again. The rows
    // lie in the pools in file order, not in table order: one walk checks and writes them.
    const auto breaks = [](const std::string& t) {
        return std::any_of(t.begin(), t.end(),
                           [](char c) { return c == '\r' || c == '\n' || c == '\x1A'; });
    };
    for (std::size_t i = 0; i < SymbolTable.Count(); ++i) {
        const tRowRef row = SymbolTable[i];
        if (breaks(row.Caption) || breaks(row.Detail))
            RaiseCommandError("Cannot write row " + std::to_string(i + 1) + ", " +
                              EscapeControlBytes(row.Caption) + " \"" +
                              EscapeControlBytes(row.Detail) +
                              "\", as a .cod file: it holds a line end or a Ctrl-Z");
        if (text)
            text->append(row.Caption).append(1, ',').append(row.Detail).append("\r\n");
    }
}

std::string TAppState::SymbolFileText(tSymbolFormat format) const {
    switch (format) {
    case tSymbolFormat::Cod: {
        std::string out;
        CheckCodWritable(&out);
        return out;
    }
    case tSymbolFormat::Pj64:
        return FormatPj64Symbols(NamedAddresses(format));
    case tSymbolFormat::Splat:
        return FormatSplatSymbols(NamedAddresses(format));
    case tSymbolFormat::Nm:
    case tSymbolFormat::Map:
    case tSymbolFormat::Elf:
        break;
    }
    CheckWritable(format, {});
    return {};
}

void TAppState::WriteSymbolFile(const std::string& path, tSymbolFormat format) const {
    if (format == tSymbolFormat::Cod) {
        CheckCodWritable();
        ::WriteSymbolFile(path, SymbolTable);
        return;
    }
    const std::string text = SymbolFileText(format);
    TSafeReplace file(path);
    file.Write(text);
    file.Commit();
}

namespace {

const tCallMatches NoMatches;

} // namespace

void TAppState::ClearResults() {
    Results.Clear();
    ResultMatches.clear();
    ResultTargets.clear();
    ResultCandidates.clear();
    // Room far beyond a search's worth is given back, as the results list gives back its own.
    constexpr std::size_t KeptRoom = std::size_t{1} << 20;
    if (ResultMatches.capacity() > KeptRoom)
        ResultMatches.shrink_to_fit();
}

void TAppState::AppendMatches(const tCallMatches& found) {
    // No row refers to the matches of results emptied since (by a front end, say).
    if (Results.Empty()) {
        ResultMatches.clear();
        ResultTargets.clear();
        ResultCandidates.clear();
    }
    const std::size_t firstTag = ResultMatches.size();
    ResultMatches.insert(ResultMatches.end(), found.begin(), found.end());
    for (const tCallMatch m : found)
        ResultTargets.push_back(Symbols[m.Symbol()].Address);
    if (Candidates.Counted()) {
        // Rows appended without homes before have their counts in the same vector.
        ResultCandidates.resize(firstTag, 0);
        for (std::size_t i = 0; i < found.size(); ++i)
            ResultCandidates.push_back(Candidates.Of(i, found[i].Symbol()));
    }
    AppendResults(Symbols, found, Results, firstTag);
}

const tCallMatches& TAppState::ScanAndAppend() {
    std::exception_ptr failure;
    const tCallMatches& kept = ScanSymbols(false, false, failure);
    // The rows found before a failure stay in the results.
    AppendMatches(kept);
    if (failure)
        std::rethrow_exception(failure);
    return kept;
}

const tCallMatches& TAppState::SearchAll() {
    if (SymbolTable.Empty() || RomInfo.FileName.empty())
        return NoMatches;
    // Every row is converted before the image is opened.
    Symbols = TableSymbols(nullptr);
    SymbolRows.resize(Symbols.size());
    for (std::size_t i = 0; i < SymbolRows.size(); ++i)
        SymbolRows[i] = static_cast<std::uint32_t>(i);
    Blocks.clear();
    Places.clear();
    return ScanAndAppend();
}

const tCallMatches& TAppState::SearchSelected(std::optional<std::size_t> selectedRow) {
    if (!selectedRow || *selectedRow >= SymbolTable.Count() || RomInfo.FileName.empty())
        return NoMatches;
    Symbols = {MakeSymbol(SymbolTable[*selectedRow])};
    SymbolRows = {static_cast<std::uint32_t>(*selectedRow)};
    Blocks.clear();
    Places.clear();
    return ScanAndAppend();
}

std::vector<tSymbol> TAppState::TableSymbols(const std::vector<std::size_t>* rows) {
    // Every row of the table in its order, or those of `rows`.
    bool all = rows == nullptr || rows->size() == SymbolTable.Count();
    for (std::size_t i = 0; rows && all && i < rows->size(); ++i)
        all = (*rows)[i] == i;
    const std::size_t count = rows ? rows->size() : SymbolTable.Count();
    std::vector<tSymbol> symbols(count);
    // The rows of all of the table are read in the order of their texts (a symbol file's), each
    // offset text's address as keying it found it; the first row in table order whose caption is
    // no address then fails. Other rows in their order, which fails at the first bad one.
    std::vector<std::uint32_t> order;
    if (all)
        order = SymbolTable.RowsInTextOrder();
    constexpr std::size_t Chunk = 2048;
    const std::size_t chunks = (count + Chunk - 1) / Chunk;
    std::vector<std::size_t> firstBad(chunks, SIZE_MAX);
    // A thread for every 32,768 rows: fewer take less time than starting one.
    Scanner.Workers().Run(
        chunks,
        [&](std::size_t c, unsigned) {
            const std::size_t end = std::min(count, (c + 1) * Chunk);
            for (std::size_t k = c * Chunk; k < end; ++k) {
                if (!all) {
                    symbols[k] = MakeSymbol(SymbolTable[(*rows)[k]]);
                    continue;
                }
                const std::uint32_t row = order[k];
                const tRowRef r = SymbolTable[row];
                if (const std::optional<std::uint32_t> address = SymbolTable.OffsetAddress(row))
                    symbols[row] = MakeSymbol(r.Detail, *address);
                else if (const std::optional<std::uint32_t> parsed = SymbolAddressOf(r.Caption))
                    symbols[row] = MakeSymbol(r.Detail, *parsed);
                else
                    firstBad[c] = std::min<std::size_t>(firstBad[c], row);
            }
        },
        16);
    if (const std::size_t bad = *std::min_element(firstBad.begin(), firstBad.end());
        bad != SIZE_MAX)
        MakeSymbol(SymbolTable[bad]); // fails, saying why
    return symbols;
}

const tCallMatches& TAppState::FindCalls(const std::vector<std::size_t>& rows, tUnpacking unpacking,
                                         bool refs) {
    Blocks.clear();
    Places.clear();
    HiWords.clear();
    SearchRule.reset();
    if (rows.empty() || RomInfo.FileName.empty())
        return NoMatches;
    Symbols = TableSymbols(&rows);
    SymbolRows.assign(rows.begin(), rows.end());
    std::exception_ptr failure;
    const tCallMatches& found = ScanSymbols(unpacking == tUnpacking::Blocks, refs, failure);
    if (failure)
        std::rethrow_exception(failure);
    return found;
}

namespace {

// The segment of a match's site, as the overlay rule numbers them (see TOverlayRule).
class TSiteSegments {
public:
    TSiteSegments(TSegmentMap segments, std::vector<std::optional<tSegment>> blockSegments)
        : segments_(std::move(segments)), blockSegments_(std::move(blockSegments)) {}
    std::uint32_t Of(tCallMatch m, const tInnerPlace* place) const {
        if (place && place->Block != tWordRun::NoBlock) {
            if (place->Block < blockSegments_.size() && blockSegments_[place->Block] &&
                place->Offset < blockSegments_[place->Block]->Size)
                return static_cast<std::uint32_t>(segments_.Wholes().size() + place->Block);
            return TOverlayRule::NoSegment;
        }
        const tSegment* piece = segments_.SegmentOf(m.Offset());
        return piece ? segments_.WholeIndexOf(*piece) : TOverlayRule::NoSegment;
    }

private:
    TSegmentMap segments_;
    std::vector<std::optional<tSegment>> blockSegments_;
};

} // namespace

const tCallMatches& TAppState::ScanSymbols(bool unpack, bool refs, std::exception_ptr& failure) {
    Candidates = {};
    SearchRule.reset();
    HiWords.clear();
    // With unpacking, the segments are those of the image's blocks too (a segment given at a
    // block's offset maps its unpacked bytes, not the file's), and the rule's segments must be
    // those that the sites are found in: with homes the blocks are found before the rule. They
    // are found once, by a pass of their own, for every pass that reads them (the references'
    // too), which then takes them as they are.
    std::optional<std::vector<tBlock>> knownBlocks;
    if (unpack && (!SymbolHomes.empty() || refs)) {
        knownBlocks = ::FindImageBlocks(RomInfo, Scanner.Workers());
        Blocks = *knownBlocks;
    }
    const std::vector<tBlock>* known = knownBlocks ? &*knownBlocks : nullptr;
    const auto scan = [&](const std::vector<tSymbol>& symbols) -> const tCallMatches& {
        try {
            return unpack ? Scanner.ScanUnpacking(RomInfo, symbols, Blocks, Places, known)
                          : Scanner.Scan(RomInfo, symbols);
        } catch (...) {
            failure = std::current_exception();
            return Scanner.Matches();
        }
    };
    if (!SymbolHomes.empty())
        SearchRule = OverlayRule();
    const TOverlayRule noRule;
    const TOverlayRule& rule = SearchRule ? *SearchRule : noRule;
    if (!rule.HasHomes()) {
        // Every match stands, and its candidates are the rows at its address. The references
        // are looked for first, while the calls' matches hold no memory yet.
        tReferenceFinds found;
        if (refs)
            found = FindSymbolReferences(RomInfo, Symbols, unpack, Scanner.Workers(), known);
        const tCallMatches& calls = scan(Symbols);
        if (!refs || failure)
            return calls;
        return MergeReferences(calls, std::move(found), {});
    }
    if (!rule.SitesMatter()) {
        // No two segments share RAM: a symbol's row is reached from every site or from none,
        // with the same candidates.
        std::vector<std::uint32_t> count(Symbols.size());
        bool all = true;
        std::size_t cursor = 0;
        for (std::size_t i = 0; i < Symbols.size(); ++i) {
            const std::uint32_t address = Symbols[i].Address;
            if (rule.Reaches(SymbolRows[i], address, TOverlayRule::NoSegment))
                count[i] = rule.CandidatesIn(rule.GroupOf(address, cursor), address,
                                             TOverlayRule::NoSegment);
            all = all && count[i] != 0;
        }
        const tCallMatches& calls = scan(Symbols);
        const tCallMatches* kept = &calls;
        if (!all) {
            ruledMatches_.clear();
            tInnerPlaces keptPlaces;
            for (std::size_t m = 0; m < calls.size(); ++m)
                if (count[calls[m].Symbol()] != 0) {
                    ruledMatches_.push_back(calls[m]);
                    if (!Places.empty())
                        keptPlaces.push_back(Places[m]);
                }
            if (!Places.empty())
                Places = std::move(keptPlaces);
            kept = &ruledMatches_;
        }
        Candidates.PerSymbol = count;
        if (!refs || failure)
            return *kept;
        tReferenceFinds found =
            FindSymbolReferences(RomInfo, Symbols, unpack, Scanner.Workers(), known);
        tReferenceFinds reached;
        for (std::size_t m = 0; m < found.Matches.size(); ++m)
            if (count[found.Matches[m].Symbol()] != 0) {
                reached.Matches.push_back(found.Matches[m]);
                if (!found.Places.empty())
                    reached.Places.push_back(found.Places[m]);
                reached.HiWords.push_back(found.HiWords[m]);
            }
        const tCallMatches calls2 = *kept;
        return MergeReferences(calls2, std::move(reached), {});
    }
    // Overlays give one address many rows: each call word is looked for once, and each site
    // then gets the rows that the rule lets it reach, in the symbols' order.
    const std::size_t symbolCount = Symbols.size();
    std::vector<std::uint32_t> symbolHomes(symbolCount);
    for (std::size_t i = 0; i < symbolCount; ++i)
        symbolHomes[i] = rule.HomeOf(SymbolRows[i]);
    std::vector<std::uint32_t> byWord(symbolCount);
    std::iota(byWord.begin(), byWord.end(), 0u);
    // The table's order is nearly always the words' already: a word holds its address's bits.
    const auto wordLess = [&](std::uint32_t a, std::uint32_t b) {
        return Symbols[a].JWord < Symbols[b].JWord;
    };
    if (!std::is_sorted(byWord.begin(), byWord.end(), wordLess))
        std::stable_sort(byWord.begin(), byWord.end(), wordLess);
    std::vector<tSymbol> words;
    std::vector<std::uint32_t> firstOfWord; // into byWord, one past the end last
    for (std::size_t i = 0; i < byWord.size(); ++i) {
        if (i == 0 || Symbols[byWord[i]].JWord != Symbols[byWord[i - 1]].JWord) {
            const tSymbol& s = Symbols[byWord[i]];
            words.push_back({{}, s.JWord, s.JALWord, s.Address});
            firstOfWord.push_back(static_cast<std::uint32_t>(i));
        }
    }
    firstOfWord.push_back(static_cast<std::uint32_t>(byWord.size()));
    // The group of the rows at each symbol's address, found once for each run of one address.
    std::vector<std::uint32_t> groups(symbolCount);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < symbolCount; ++i)
        groups[i] = i > 0 && Symbols[i].Address == Symbols[i - 1].Address
                        ? groups[i - 1]
                        : rule.GroupOf(Symbols[i].Address, cursor);
    // For a word whose symbols share one address, its symbols by home (then in their order),
    // those without a home last: a call from within a segment that holds the address reaches
    // those homed there, found by a binary search, and those without a home. A call from
    // anywhere else reaches the same symbols whatever its site: they are listed once for all
    // such calls, with their count of candidates.
    std::vector<std::uint32_t> byHome(symbolCount);
    std::vector<std::uint32_t> homeOf(symbolCount); // beside byHome, each one's home
    std::vector<bool> oneAddress(words.size(), true);
    std::vector<std::uint32_t> unhomedFirst(words.size()); // into byHome
    std::vector<std::uint32_t> fromOutside;
    std::vector<std::uint32_t> fromOutsideFirst(words.size() + 1); // into fromOutside
    std::vector<std::uint32_t> outsideCandidates(words.size());
    const auto homeLess = [&](std::uint32_t a, std::uint32_t b) {
        return symbolHomes[a] < symbolHomes[b];
    };
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::uint32_t first = firstOfWord[w];
        const std::uint32_t last = firstOfWord[w + 1];
        fromOutsideFirst[w] = static_cast<std::uint32_t>(fromOutside.size());
        for (std::uint32_t k = first; k < last; ++k) {
            byHome[k] = byWord[k];
            oneAddress[w] = oneAddress[w] && Symbols[byWord[k]].Address == words[w].Address;
        }
        if (!std::is_sorted(byHome.begin() + first, byHome.begin() + last, homeLess))
            std::stable_sort(byHome.begin() + first, byHome.begin() + last, homeLess);
        for (std::uint32_t k = first; k < last; ++k)
            homeOf[k] = symbolHomes[byHome[k]];
        unhomedFirst[w] = static_cast<std::uint32_t>(std::lower_bound(homeOf.begin() + first,
                                                                      homeOf.begin() + last,
                                                                      TOverlayRule::NoSegment) -
                                                     homeOf.begin());
        if (!oneAddress[w])
            continue;
        for (std::uint32_t k = first; k < last; ++k)
            if (rule.Reaches(SymbolRows[byWord[k]], words[w].Address, TOverlayRule::NoSegment))
                fromOutside.push_back(byWord[k]);
        outsideCandidates[w] =
            rule.CandidatesIn(groups[byWord[first]], words[w].Address, TOverlayRule::NoSegment);
    }
    fromOutsideFirst[words.size()] = static_cast<std::uint32_t>(fromOutside.size());
    // The candidates of a call from within a segment that holds a word's address, beside the
    // first of the word's symbols homed there; on the threads, as there may be one for each
    // symbol.
    std::vector<std::uint32_t> ownCandidates(symbolCount);
    constexpr std::size_t WordsPerItem = 256;
    Scanner.Workers().Run((words.size() + WordsPerItem - 1) / WordsPerItem,
                          [&](std::size_t item, unsigned) {
                              for (std::size_t w = item * WordsPerItem;
                                   w < std::min(words.size(), (item + 1) * WordsPerItem); ++w) {
                                  if (!oneAddress[w])
                                      continue;
                                  const std::uint32_t group = groups[byWord[firstOfWord[w]]];
                                  for (std::uint32_t k = firstOfWord[w]; k < unhomedFirst[w]; ++k)
                                      if (k == firstOfWord[w] || homeOf[k] != homeOf[k - 1])
                                          ownCandidates[k] =
                                              rule.CandidatesIn(group, words[w].Address, homeOf[k]);
                              }
                          },
                          16);
    const tCallMatches& found = scan(words);
    const tInnerPlaces wordPlaces = std::move(Places);
    Places.clear();
    const TSiteSegments sites(Segments(), BlockSegments());

    // Each match becomes the rows that its site reaches. A call from outside an overlay area
    // into it becomes one row for each overlay (1,000 from one match, where other calls become
    // one): so the rows, not the matches, are shared out among the threads. First each match's
    // site and its count of rows, then the matches of each run of about ChunkSize rows written
    // straight into their places.
    enum class tReach : std::uint8_t { Own, Outside, Each };
    struct tMatchRows {
        tReach Reach = tReach::Each;
        std::size_t Own = 0, OwnEnd = 0; // into byHome, for tReach::Own
        std::uint32_t Count = 0;         // of candidates, for tReach::Own
    };
    std::vector<std::uint32_t> siteOf(found.size());
    const auto rowsOf = [&](std::size_t m, std::uint32_t site) {
        const std::uint32_t w = found[m].Symbol();
        tMatchRows r;
        if (oneAddress[w] && site != TOverlayRule::NoSegment &&
            rule.Segments()[site].HoldsAddress(words[w].Address)) {
            // A call within the segment: its own rows and those without a home.
            const auto [ownFirst, ownLast] = std::equal_range(
                homeOf.begin() + firstOfWord[w], homeOf.begin() + unhomedFirst[w], site);
            r.Reach = tReach::Own;
            r.Own = static_cast<std::size_t>(ownFirst - homeOf.begin());
            r.OwnEnd = static_cast<std::size_t>(ownLast - homeOf.begin());
            r.Count = r.Own != r.OwnEnd ? ownCandidates[r.Own]
                                        : rule.CandidatesIn(groups[byWord[firstOfWord[w]]],
                                                            words[w].Address, site);
        } else if (oneAddress[w]) {
            r.Reach = tReach::Outside;
        }
        return r;
    };
    constexpr std::size_t ChunkSize = 16384;
    // The first row of each match, one past the last row at the end.
    std::vector<std::size_t> firstRow(found.size() + 1, 0);
    Scanner.Workers().Run((found.size() + ChunkSize - 1) / ChunkSize, [&](std::size_t c, unsigned) {
        for (std::size_t m = c * ChunkSize; m < std::min(found.size(), (c + 1) * ChunkSize); ++m) {
            const tInnerPlace* place = wordPlaces.empty() ? nullptr : &wordPlaces[m];
            const std::uint32_t site = siteOf[m] = sites.Of(found[m], place);
            const std::uint32_t w = found[m].Symbol();
            const tMatchRows r = rowsOf(m, site);
            std::size_t count = 0;
            if (r.Reach == tReach::Own) {
                count = r.OwnEnd - r.Own + firstOfWord[w + 1] - unhomedFirst[w];
            } else if (r.Reach == tReach::Outside) {
                count = fromOutsideFirst[w + 1] - fromOutsideFirst[w];
            } else {
                for (std::uint32_t k = firstOfWord[w]; k < firstOfWord[w + 1]; ++k) {
                    const std::uint32_t symbol = byWord[k];
                    count += rule.Reaches(SymbolRows[symbol], Symbols[symbol].Address, site);
                }
            }
            firstRow[m + 1] = count;
        }
    });
    for (std::size_t m = 0; m < found.size(); ++m)
        firstRow[m + 1] += firstRow[m];
    const std::size_t rowCount = firstRow.back();
    ruledMatches_.clear();
    ruledMatches_.resize(rowCount); // each entry written once, below
    if (!wordPlaces.empty())
        Places.resize(rowCount);
    std::vector<std::uint32_t> candidates(rowCount);
    // The symbols of one word are in array order within each word; the scan compared each word
    // with the symbols in array order too, so the order is the same.
    Scanner.Workers().Run((rowCount + ChunkSize - 1) / ChunkSize, [&](std::size_t c, unsigned) {
        // The matches whose first row is in this chunk's rows.
        const auto first = std::lower_bound(firstRow.begin(), firstRow.end() - 1, c * ChunkSize);
        const auto last = std::lower_bound(first, firstRow.end() - 1, (c + 1) * ChunkSize);
        for (auto m = static_cast<std::size_t>(first - firstRow.begin());
             m < static_cast<std::size_t>(last - firstRow.begin()); ++m) {
            const tCallMatch word = found[m];
            const tInnerPlace* place = wordPlaces.empty() ? nullptr : &wordPlaces[m];
            const std::uint32_t site = siteOf[m];
            const std::uint32_t w = word.Symbol();
            std::size_t at = firstRow[m];
            const auto put = [&](std::uint32_t symbol, std::uint32_t count) {
                ruledMatches_[at] = tCallMatch(word.Offset(), symbol, word.Kind());
                if (place)
                    Places[at] = *place;
                candidates[at++] = count;
            };
            const tMatchRows r = rowsOf(m, site);
            if (r.Reach == tReach::Own) {
                // Its own rows and those without a home, in order.
                std::size_t own = r.Own, free = unhomedFirst[w];
                const std::size_t freeEnd = firstOfWord[w + 1];
                while (own != r.OwnEnd || free != freeEnd) {
                    const bool takeOwn =
                        free == freeEnd || (own != r.OwnEnd && byHome[own] < byHome[free]);
                    put(byHome[takeOwn ? own++ : free++], r.Count);
                }
            } else if (r.Reach == tReach::Outside) {
                // From elsewhere: the same symbols for every such call.
                for (std::uint32_t k = fromOutsideFirst[w]; k < fromOutsideFirst[w + 1]; ++k)
                    put(fromOutside[k], outsideCandidates[w]);
            } else {
                // The word's symbols in their order (a word's symbols may lie at several
                // addresses).
                for (std::uint32_t k = firstOfWord[w]; k < firstOfWord[w + 1]; ++k) {
                    const std::uint32_t symbol = byWord[k];
                    const std::uint32_t target = Symbols[symbol].Address;
                    if (rule.Reaches(SymbolRows[symbol], target, site))
                        put(symbol, rule.CandidatesIn(groups[symbol], target, site));
                }
            }
        }
    });
    if (!refs || failure) {
        Candidates.PerMatch = std::move(candidates);
        return ruledMatches_;
    }
    // The references, each symbol's, kept as the rule keeps a call.
    tReferenceFinds found_refs =
        FindSymbolReferences(RomInfo, Symbols, unpack, Scanner.Workers(), known);
    tReferenceFinds kept;
    std::vector<std::uint32_t> refCandidates;
    for (std::size_t m = 0; m < found_refs.Matches.size(); ++m) {
        const tCallMatch r = found_refs.Matches[m];
        const tInnerPlace* place = found_refs.Places.empty() ? nullptr : &found_refs.Places[m];
        const std::uint32_t site = sites.Of(r, place);
        const std::uint32_t target = Symbols[r.Symbol()].Address;
        if (!rule.Reaches(SymbolRows[r.Symbol()], target, site))
            continue;
        kept.Matches.push_back(r);
        if (place)
            kept.Places.push_back(*place);
        kept.HiWords.push_back(found_refs.HiWords[m]);
        refCandidates.push_back(rule.CandidatesIn(groups[r.Symbol()], target, site));
    }
    const tCallMatches calls = ruledMatches_;
    Candidates.PerMatch = std::move(candidates);
    return MergeReferences(calls, std::move(kept), std::move(refCandidates));
}

const tCallMatches& TAppState::MergeReferences(const tCallMatches& calls, tReferenceFinds refs,
                                               std::vector<std::uint32_t> refCandidates) {
    // Without references the calls stand as they are (and HiWords stays empty: no HILO row).
    if (refs.Matches.empty()) {
        HiWords.clear();
        return calls;
    }
    const bool counted = !Candidates.PerMatch.empty() || !refCandidates.empty();
    std::vector<std::uint32_t> mergedCandidates;
    // In file order; at one place the calls first. A match in a block stands at the block's
    // offset, its place within the block's unpacked bytes.
    const bool places = !Places.empty() || !refs.Places.empty();
    const auto key = [](const tCallMatch m, const tInnerPlace* p) {
        return std::pair<std::uint64_t, std::uint64_t>{
            m.Offset(), p && p->Block != tWordRun::NoBlock ? std::uint64_t{p->Offset} + 1 : 0};
    };
    tCallMatches merged;
    tInnerPlaces mergedPlaces;
    merged.reserve(calls.size() + refs.Matches.size());
    HiWords.clear();
    HiWords.reserve(merged.capacity());
    std::size_t c = 0, r = 0;
    while (c < calls.size() || r < refs.Matches.size()) {
        const bool takeCall =
            r == refs.Matches.size() ||
            (c < calls.size() &&
             key(calls[c], places && !Places.empty() ? &Places[c] : nullptr) <=
                 key(refs.Matches[r], places && !refs.Places.empty() ? &refs.Places[r] : nullptr));
        if (takeCall) {
            merged.push_back(calls[c]);
            if (places)
                mergedPlaces.push_back(Places.empty() ? tInnerPlace{} : Places[c]);
            if (counted)
                mergedCandidates.push_back(Candidates.PerMatch[c]);
            HiWords.push_back(0);
            ++c;
        } else {
            merged.push_back(refs.Matches[r]);
            if (places)
                mergedPlaces.push_back(refs.Places.empty() ? tInnerPlace{} : refs.Places[r]);
            if (counted)
                mergedCandidates.push_back(refCandidates[r]);
            HiWords.push_back(refs.HiWords[r]);
            ++r;
        }
    }
    Places = std::move(mergedPlaces);
    if (counted)
        Candidates.PerMatch = std::move(mergedCandidates);
    referencedMatches_ = std::move(merged);
    return referencedMatches_;
}

std::vector<tSegmentTarget> TAppState::SharedTargets(tUnpacking unpacking,
                                                     const std::vector<tSegment>& segments) {
    std::vector<tSegmentTarget> out;
    // The RAM that two or more segments hold, as word addresses.
    std::vector<std::uint32_t> shared;
    constexpr std::size_t MostWords = std::size_t{1} << 22;
    // Only the pairs that overlap are looked at, found among the segments with RAM in the order
    // of their addresses (each block has a segment, most of them empty, and there may be
    // millions), then taken in the order of the segments as given.
    std::vector<std::size_t> byAddress;
    for (std::size_t s = 0; s < segments.size(); ++s)
        if (segments[s].Size != 0)
            byAddress.push_back(s);
    std::stable_sort(byAddress.begin(), byAddress.end(), [&](std::size_t a, std::size_t b) {
        return segments[a].RamAddress < segments[b].RamAddress;
    });
    std::vector<std::pair<std::size_t, std::size_t>> overlapping;
    for (std::size_t i = 0; i < byAddress.size(); ++i) {
        const tSegment& first = segments[byAddress[i]];
        for (std::size_t k = i + 1; k < byAddress.size() && segments[byAddress[k]].RamAddress <
                                                                first.RamAddress + first.Size;
             ++k)
            overlapping.emplace_back(std::min(byAddress[i], byAddress[k]),
                                     std::max(byAddress[i], byAddress[k]));
    }
    std::sort(overlapping.begin(), overlapping.end());
    for (const auto& [a, b] : overlapping) {
        const std::uint64_t lo = std::max(segments[a].RamAddress, segments[b].RamAddress);
        const std::uint64_t hi = std::min(segments[a].RamAddress + segments[a].Size,
                                          segments[b].RamAddress + segments[b].Size);
        for (std::uint64_t at = (lo + 3) & ~std::uint64_t{3};
             at < hi && at <= UINT32_MAX && shared.size() < MostWords; at += 4)
            shared.push_back(static_cast<std::uint32_t>(at));
    }
    std::sort(shared.begin(), shared.end());
    shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
    if (shared.empty() || RomInfo.FileName.empty())
        return out;
    std::vector<tSymbol> symbols(shared.size());
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const std::uint32_t field = (shared[i] >> 2) & 0x03FFFFFF;
        symbols[i] = {{}, 0x08000000 | field, 0x0C000000 | field};
    }
    std::vector<tBlock> blocks;
    tInnerPlaces places;
    const tCallMatches& found = unpacking == tUnpacking::None
                                    ? Scanner.Scan(RomInfo, symbols)
                                    : Scanner.ScanUnpacking(RomInfo, symbols, blocks, places);
    Blocks = blocks;
    const TCrossReference xref(TSortedRowList(), Segments(), BlockSegments());
    // Counts by (target, segment index + 1; 0 for none).
    std::map<std::pair<std::uint32_t, std::uint32_t>, tCallTarget> counts;
    for (std::size_t m = 0; m < found.size(); ++m) {
        const tInnerPlace place = places.empty() ? tInnerPlace{} : places[m];
        const TCrossReference::tSite site = place.Block != tWordRun::NoBlock
                                                ? xref.SiteInBlock(place.Block, place.Offset)
                                                : xref.SiteOf(found[m].Offset());
        // The word's target: the top four bits of the delay slot's address.
        const std::uint32_t field = shared[found[m].Symbol()] & 0x0FFFFFFC;
        const std::uint32_t top = site.Address ? ((*site.Address + 4) & 0xF0000000) : 0x80000000;
        const std::uint32_t target = top | field;
        std::uint32_t key = 0;
        if (site.SegmentIndex != TOverlayRule::NoSegment && site.SegmentIndex < segments.size() &&
            segments[site.SegmentIndex].HoldsAddress(target))
            key = site.SegmentIndex + 1;
        tCallTarget& c = counts[{target, key}];
        c.Target = target;
        (found[m].Kind() == tCallKind::JAL ? c.Jal : c.J) += 1;
    }
    // The rows that name them.
    const TOverlayRule rule = OverlayRule();
    const TCallerIndex rows(SymbolTable);
    for (const auto& [key, c] : counts)
        out.push_back({c, key.second ? &segments[key.second - 1] : nullptr,
                       FirstRowAt(key.first, key.second ? key.second - 1 : TOverlayRule::NoSegment,
                                  rule, rows)});
    return out;
}

std::optional<std::size_t> TAppState::FirstRowAt(std::uint32_t address, std::uint32_t segment,
                                                 const TOverlayRule& rule,
                                                 const TCallerIndex& rows) const {
    for (std::size_t cursor = rows.CursorAt(address);; ++cursor) {
        const std::optional<std::size_t> row = rows.RowAt(address, cursor);
        if (!row)
            return std::nullopt;
        const std::uint32_t home = rule.HomeOf(static_cast<std::uint32_t>(*row));
        if (segment == TOverlayRule::NoSegment || home == TOverlayRule::NoSegment ||
            home == segment)
            return row;
    }
}

std::vector<tSegmentTarget> TAppState::TargetsWithReferences(tUnpacking unpacking,
                                                             std::vector<tSegment>& segments) {
    const tCallTargets calls = FindCallTargets(unpacking);
    segments = RuleSegments(Segments());
    const std::vector<tSegmentTarget> shared = SharedTargets(unpacking, segments);
    // The table's addresses, each once.
    std::vector<tSymbol> addresses;
    for (std::size_t i = 0; i < SymbolTable.Count(); ++i) {
        try {
            addresses.push_back(MakeSymbol(SymbolTable[i]));
        } catch (const TConvertError&) {
        }
    }
    std::sort(addresses.begin(), addresses.end(),
              [](const tSymbol& a, const tSymbol& b) { return a.Address < b.Address; });
    addresses.erase(
        std::unique(addresses.begin(), addresses.end(),
                    [](const tSymbol& a, const tSymbol& b) { return a.Address == b.Address; }),
        addresses.end());
    // The blocks as the targets' pass found them, not looked for again.
    const std::vector<tBlock> blocks = Blocks;
    const tReferenceFinds refs = FindSymbolReferences(
        RomInfo, addresses, unpacking == tUnpacking::Blocks, Scanner.Workers(), &blocks);
    Blocks = refs.Blocks;

    // The segments that hold an address: its own (index + 1), none (0), or several.
    constexpr std::uint32_t Several = UINT32_MAX;
    const auto holder = [&](std::uint32_t address) {
        std::uint32_t found = 0;
        for (std::size_t s = 0; s < segments.size(); ++s)
            if (segments[s].HoldsAddress(address)) {
                if (found)
                    return Several;
                found = static_cast<std::uint32_t>(s + 1);
            }
        return found;
    };
    // Rows by (target, segment + 1).
    std::map<std::pair<std::uint32_t, std::uint32_t>, tSegmentTarget> rows;
    for (const tCallTarget& c : calls) {
        const std::uint32_t h = holder(c.Target);
        if (h != Several)
            rows[{c.Target, h}].Counts = c;
    }
    for (const tSegmentTarget& s : shared)
        rows[{s.Counts.Target,
              s.Segment ? static_cast<std::uint32_t>(s.Segment - segments.data() + 1) : 0}]
            .Counts = s.Counts;
    // A reference counts where it reaches a row as a search's would (a word of one overlay that
    // equals the address of another's function reaches none).
    const TOverlayRule rule = OverlayRule();
    const TCrossReference xref(TSortedRowList(), Segments(), BlockSegments());
    for (std::size_t m = 0; m < refs.Matches.size(); ++m) {
        const tCallMatch match = refs.Matches[m];
        const std::uint32_t target = addresses[match.Symbol()].Address;
        const tInnerPlace place = refs.Places.empty() ? tInnerPlace{} : refs.Places[m];
        const TCrossReference::tSite site = place.Block != tWordRun::NoBlock
                                                ? xref.SiteInBlock(place.Block, place.Offset)
                                                : xref.SiteOf(match.Offset());
        if (rule.Candidates(target, site.SegmentIndex) == 0)
            continue;
        std::uint32_t key = holder(target);
        if (key == Several)
            key = site.SegmentIndex < segments.size() &&
                          segments[site.SegmentIndex].HoldsAddress(target)
                      ? site.SegmentIndex + 1
                      : 0;
        tSegmentTarget& row = rows[{target, key}];
        row.Counts.Target = target;
        ++(match.Kind() == tCallKind::Ptr ? row.Ptr : row.HiLo);
    }
    const TCallerIndex index(SymbolTable);
    std::vector<tSegmentTarget> out;
    out.reserve(rows.size());
    for (auto& [key, row] : rows) {
        // A target that one segment holds is named by the first row at its address.
        const bool ownRow = holder(key.first) == Several && key.second != 0;
        row.Segment = key.second ? &segments[key.second - 1] : nullptr;
        row.Row =
            FirstRowAt(key.first, ownRow ? key.second - 1 : TOverlayRule::NoSegment, rule, index);
        out.push_back(row);
    }
    return out;
}

std::vector<tSegment> TAppState::RuleSegments(const TSegmentMap& segments) const {
    std::vector<tSegment> all = segments.Wholes();
    for (const std::optional<tSegment>& b : BlockSegments())
        all.push_back(b ? *b : tSegment{});
    return all;
}

TOverlayRule TAppState::OverlayRule() const {
    const TSegmentMap segments = Segments();
    std::vector<tSegment> all = RuleSegments(segments);
    std::vector<std::uint32_t> rowSegments;
    if (!SymbolHomes.empty()) {
        // The first segment of each name, and so the segment of each home's name, found once:
        // the names are few and the rows many.
        std::unordered_map<std::string_view, std::uint32_t> byName;
        for (std::size_t s = 0; s < all.size(); ++s)
            if (all[s].Size != 0)
                byName.emplace(all[s].Name, static_cast<std::uint32_t>(s));
        std::vector<std::uint32_t> nameSegments(SymbolHomeNames.size(), TOverlayRule::NoSegment);
        for (std::size_t n = 0; n < SymbolHomeNames.size(); ++n)
            if (const auto it = byName.find(SymbolHomeNames[n]); it != byName.end())
                nameSegments[n] = it->second;
        rowSegments.assign(SymbolTable.Count(), TOverlayRule::NoSegment);
        for (std::size_t i = 0; i < SymbolTable.Count(); ++i) {
            const std::uint32_t tag = SymbolTable.Tag(i);
            if (tag == 0 || tag > SymbolHomes.size())
                continue;
            const tKeptHome& home = SymbolHomes[tag - 1];
            if (!HomeName(home).empty()) {
                rowSegments[i] = nameSegments[home.Name - 1];
            } else if (home.HasRomOffset()) {
                if (const tSegment* piece = segments.SegmentOf(home.RomOffset))
                    rowSegments[i] = segments.WholeIndexOf(*piece);
            }
        }
    }
    return TOverlayRule(SymbolTable, std::move(rowSegments), std::move(all));
}

std::vector<std::uint32_t> TAppState::RowSizes() const {
    std::vector<std::uint32_t> sizes;
    if (SymbolHomes.empty())
        return sizes;
    sizes.assign(SymbolTable.Count(), 0);
    for (std::size_t i = 0; i < SymbolTable.Count(); ++i) {
        const std::uint32_t tag = SymbolTable.Tag(i);
        if (tag != 0 && tag <= SymbolHomes.size())
            sizes[i] = SymbolHomes[tag - 1].Size;
    }
    return sizes;
}

std::vector<tSegment> TAppState::HomeSegments() const {
    std::vector<tSegment> out;
    if (SymbolHomes.empty())
        return out;
    // What the given and the symbol file's segments hold is theirs; rows that the default
    // segment maps as their addresses say are its own.
    const TSegmentMap known(GivenSegments, SymbolFileSegments);
    // Most often every home is a known segment's (a map's or an ELF's rows): the homes are
    // looked at in their own order first, not row by row through the table.
    if (std::none_of(SymbolHomes.begin(), SymbolHomes.end(), [&](const tKeptHome& home) {
            return home.HasRomOffset() && !known.SegmentOf(home.RomOffset);
        }))
        return out;
    const std::optional<tSegment> fallback =
        SymbolFileSegments.empty() ? DefaultSegment() : std::nullopt;
    struct tGroup {
        std::string Name;
        std::uint32_t Delta = 0; // address minus file offset, for rows without a segment name
        std::uint64_t Start = 0, End = 0, Last = 0; // Last: the file offset of its last row
        std::uint32_t Ram = 0;
    };
    std::vector<tGroup> groups;
    // Every homed row's file offset, and its group (NoGroup for the default segment's).
    constexpr std::size_t NoGroup = SIZE_MAX;
    std::vector<std::pair<std::uint64_t, std::size_t>> offsets;
    for (std::size_t i = 0; i < SymbolTable.Count(); ++i) {
        const std::uint32_t tag = SymbolTable.Tag(i);
        if (tag == 0 || tag > SymbolHomes.size())
            continue;
        const tKeptHome& home = SymbolHomes[tag - 1];
        const std::string& homeName = HomeName(home);
        if (!home.HasRomOffset() || known.SegmentOf(home.RomOffset))
            continue;
        std::uint32_t address;
        try {
            address = ParseSymbolAddress(SymbolTable[i].Caption);
        } catch (const TConvertError&) {
            continue;
        }
        const std::uint64_t rom = home.RomOffset;
        const auto delta = static_cast<std::uint32_t>(address - rom);
        if (homeName.empty() && fallback &&
            delta == static_cast<std::uint32_t>(fallback->RamAddress - fallback->RomOffset)) {
            offsets.emplace_back(rom, NoGroup);
            continue;
        }
        auto g = std::find_if(groups.begin(), groups.end(), [&](const tGroup& group) {
            return homeName.empty() ? group.Name.empty() && group.Delta == delta
                                    : group.Name == homeName;
        });
        const std::uint64_t end = rom + std::max<std::uint32_t>(home.Size, 4);
        if (g == groups.end()) {
            groups.push_back({homeName, delta, rom, end, rom, address});
            g = groups.end() - 1;
        } else {
            if (rom < g->Start) {
                g->Start = rom;
                g->Ram = address;
            }
            g->End = std::max(g->End, end);
            g->Last = std::max(g->Last, rom);
        }
        offsets.emplace_back(rom, static_cast<std::size_t>(g - groups.begin()));
    }
    // A group holds its data too: it reaches to the first row of another mapping after its last
    // row, or to the next known segment, or to the end of the file.
    std::sort(offsets.begin(), offsets.end());
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(RomInfo.Size, 0));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::uint64_t boundary = std::max(fileSize, groups[g].End);
        const auto after =
            std::upper_bound(offsets.begin(), offsets.end(), std::pair{groups[g].Last, SIZE_MAX});
        for (auto it = after; it != offsets.end(); ++it)
            if (it->second != g) {
                boundary = it->first;
                break;
            }
        for (const tSegment& k : known.Segments())
            if (k.RomOffset > groups[g].Last)
                boundary = std::min(boundary, k.RomOffset);
        groups[g].End = std::max(groups[g].End, boundary);
    }
    for (const tGroup& g : groups)
        out.push_back(
            {g.Start, g.Ram, g.End - g.Start, g.Name.empty() ? FormatOffset(g.Start) : g.Name});
    return out;
}

std::optional<tSegment> TAppState::DefaultSegment() const {
    if (Facts.Format == FormatNone || !Facts.LoadAddress.Value ||
        RomInfo.Size <= static_cast<std::int64_t>(CodeOffset))
        return std::nullopt;
    return tSegment{CodeOffset, *Facts.LoadAddress.Value,
                    static_cast<std::uint64_t>(RomInfo.Size) - CodeOffset,
                    FormatOffset(CodeOffset)};
}

std::size_t TAppState::AddSymbol(std::string offsetText, std::string name) {
    SymbolTable.Commit(); // the place is one among the committed rows
    const std::size_t at = SymbolTable.UpperBound(offsetText);
    if (symbolTableObserver_)
        symbolTableObserver_->RowInserting(at);
    const TAnnounced done(symbolTableObserver_);
    return SymbolTable.Add(std::move(offsetText), std::move(name));
}

void TAppState::DeleteSymbol(std::size_t index) {
    SymbolTable.Commit();
    CheckIndex(SymbolTable, index);
    if (symbolTableObserver_)
        symbolTableObserver_->RowRemoving(index);
    const TAnnounced done(symbolTableObserver_);
    SymbolTable.Remove(index);
}

std::size_t TAppState::RenameResult(std::size_t index, std::string caption) {
    Results.Commit();
    CheckIndex(Results, index);
    // The row leaves its place before it is put in again: the rows after it move up by one.
    const std::size_t bound = Results.UpperBound(caption);
    const std::size_t to = bound > index ? bound - 1 : bound;
    if (resultsObserver_)
        resultsObserver_->RowMoving(index, to);
    const TAnnounced done(resultsObserver_);
    return Results.SetCaption(index, std::move(caption));
}

tCallTargets TAppState::FindCallTargets(tUnpacking unpacking) {
    return TTargetKeys::Count(CallTargetKeys(unpacking), Scanner.Workers());
}

TTargetBuckets TAppState::FindCallTargetBuckets(tUnpacking unpacking) {
    return TTargetBuckets(CallTargetKeys(unpacking));
}

tTargetKeyRuns TAppState::CallTargetKeys(tUnpacking unpacking) {
    Blocks.clear();
    Places.clear();
    if (RomInfo.FileName.empty())
        return {};
    return CallTargetKeysOf(
        RomInfo, unpacking == tUnpacking::Blocks, Scanner.Workers(),
        [&](const std::vector<tBlock>& blocks) {
            // The plain bytes' segments leave out those given at a block's offset.
            Blocks = blocks;
            return Segments();
        },
        [&](const tBlock& block) { return GivenSegmentOfBlock(block); });
}

std::vector<tBlock> TAppState::FindImageBlocks() {
    return ::FindImageBlocks(RomInfo, Scanner.Workers());
}

void TAppState::ForEachImageBlock(const std::function<void(const tBlock&)>& each) {
    ::ForEachImageBlock(RomInfo, Scanner.Workers(), each);
}

void TAppState::UseMachineThreads() {
    Scanner.SetThreads(MachineThreads());
}

TSegmentMap TAppState::Segments() const {
    std::vector<tSegment> fallback = SymbolFileSegments;
    if (fallback.empty())
        if (std::optional<tSegment> s = DefaultSegment())
            fallback.push_back(std::move(*s));
    // A segment given at a block's offset maps the block's unpacked bytes, not the file's.
    std::vector<tSegment> given;
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(RomInfo.Size, 0));
    for (tSegment s : GivenSegments) {
        if (std::any_of(Blocks.begin(), Blocks.end(),
                        [&](const tBlock& b) { return b.Offset == s.RomOffset; }))
            continue;
        if (s.Size == ToTheEnd)
            s.Size = fileSize > s.RomOffset ? fileSize - s.RomOffset : 0;
        if (s.Name.empty())
            s.Name = FormatOffset(s.RomOffset);
        given.push_back(s);
    }
    for (tSegment& s : HomeSegments())
        given.push_back(std::move(s));
    return {given, fallback};
}

TCrossReference TAppState::CrossReference(const TOverlayRule* rule) const {
    // Rows without homes or sizes: callers as a search by address finds them.
    if (SymbolHomes.empty())
        return {SymbolTable, Segments(), BlockSegments()};
    std::optional<TOverlayRule> made;
    if (!rule)
        rule = &made.emplace(OverlayRule());
    const std::vector<std::uint32_t> sizes = RowSizes();
    return {SymbolTable, Segments(), BlockSegments(), rule, &sizes};
}

std::string TAppState::ResultSiteText(std::size_t resultRow, const TCrossReference& xref) const {
    if (resultRow >= Results.Count())
        return {};
    const std::uint32_t tag = Results.Tag(resultRow);
    if (tag >= ResultMatches.size())
        return {};
    const tCallMatch match = ResultMatches[tag];
    std::string text(CallKindName(match.Kind()));
    const TCrossReference::tSite site = xref.SiteOf(match.Offset());
    if (site.Address)
        text += " at " + FormatOffset(*site.Address);
    if (site.Caller && site.Caller->Row < SymbolTable.Count())
        text += " in " + CallerText(SymbolTable[site.Caller->Row].Detail, site.Caller->Offset);
    std::uint32_t candidates = 1;
    if (tag < ResultCandidates.size() && ResultCandidates[tag] != 0)
        candidates = ResultCandidates[tag];
    else if (tag < ResultTargets.size())
        candidates = xref.RowsAt(ResultTargets[tag]);
    if (candidates > 1)
        text += ", one of " + std::to_string(candidates) + " functions at its target";
    return text;
}

std::optional<tSegment> TAppState::GivenSegmentOfBlock(const tBlock& block) const {
    for (const tSegment& s : GivenSegments) {
        if (s.RomOffset == block.Offset)
            return tSegment{s.RomOffset, s.RamAddress,
                            std::min<std::uint64_t>(s.Size, block.UnpackedSize),
                            s.Name.empty() ? FormatOffset(s.RomOffset) : s.Name};
    }
    return std::nullopt;
}

std::vector<std::optional<tSegment>> TAppState::BlockSegments() const {
    std::vector<std::optional<tSegment>> blockSegments(Blocks.size());
    for (std::size_t b = 0; b < Blocks.size(); ++b)
        blockSegments[b] = GivenSegmentOfBlock(Blocks[b]);
    return blockSegments;
}

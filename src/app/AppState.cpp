#include "app/AppState.h"

#include <stdexcept>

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
    ClearResults();
    tRomLoad load = ReadRom(path);
    RomInfo = std::move(load.RomInfo);
    Status = std::move(load.Status);
    Facts = ReadHeaderFacts(path);
    if (load.HeaderFailure)
        std::rethrow_exception(load.HeaderFailure);
}

void TAppState::ReadSymbolFile(const std::string& path, TMessenger& messenger) {
    SymbolTable.Clear();
    ClearResults();
    SymbolFileSegments.clear();
    ::ReadSymbolFile(path, SymbolTable, messenger);
}

void TAppState::WriteSymbolFile(const std::string& path) const {
    ::WriteSymbolFile(path, SymbolTable);
}

namespace {

const tCallMatches NoMatches;

} // namespace

void TAppState::ClearResults() {
    Results.Clear();
    ResultMatches.clear();
    // Room far beyond a search's worth is given back, as the results list gives back its own.
    constexpr std::size_t KeptRoom = std::size_t{1} << 20;
    if (ResultMatches.capacity() > KeptRoom)
        ResultMatches.shrink_to_fit();
}

void TAppState::AppendMatches() {
    const tCallMatches& found = Scanner.Matches();
    // No row refers to the matches of results emptied since (by a front end, say).
    if (Results.Empty())
        ResultMatches.clear();
    const std::size_t firstTag = ResultMatches.size();
    ResultMatches.insert(ResultMatches.end(), found.begin(), found.end());
    AppendResults(Symbols, found, Results, firstTag);
}

const tCallMatches& TAppState::ScanAndAppend() {
    try {
        Scanner.Scan(RomInfo, Symbols);
    } catch (...) {
        // The rows found before a failure stay in the results.
        AppendMatches();
        throw;
    }
    AppendMatches();
    return Scanner.Matches();
}

const tCallMatches& TAppState::SearchAll() {
    if (SymbolTable.Empty() || RomInfo.FileName.empty())
        return NoMatches;
    // Every row is converted before the image is opened.
    std::vector<tSymbol> prepared;
    prepared.reserve(SymbolTable.Count());
    for (std::size_t i = 0; i < SymbolTable.Count(); ++i)
        prepared.push_back(MakeSymbol(SymbolTable[i]));
    Symbols = std::move(prepared);
    return ScanAndAppend();
}

const tCallMatches& TAppState::SearchSelected(std::optional<std::size_t> selectedRow) {
    if (!selectedRow || *selectedRow >= SymbolTable.Count() || RomInfo.FileName.empty())
        return NoMatches;
    Symbols = {MakeSymbol(SymbolTable[*selectedRow])};
    return ScanAndAppend();
}

const tCallMatches& TAppState::FindCalls(const std::vector<std::size_t>& rows) {
    if (rows.empty() || RomInfo.FileName.empty())
        return NoMatches;
    std::vector<tSymbol> prepared;
    prepared.reserve(rows.size());
    for (const std::size_t row : rows)
        prepared.push_back(MakeSymbol(SymbolTable[row]));
    Symbols = std::move(prepared);
    return Scanner.Scan(RomInfo, Symbols);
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

TSegmentMap TAppState::Segments() const {
    std::vector<tSegment> fallback = SymbolFileSegments;
    if (fallback.empty() && Facts.Format != FormatNone && Facts.LoadAddress.Value &&
        RomInfo.Size > static_cast<std::int64_t>(CodeOffset))
        fallback.push_back({CodeOffset, *Facts.LoadAddress.Value,
                            static_cast<std::uint64_t>(RomInfo.Size) - CodeOffset});
    return {GivenSegments, fallback};
}

/*
 * Carries out the session's commands on shared state: load, symbol file and search commands pass
 * the members they need to free functions, while the one-row commands edit a sorted list directly.
 * A one-row command commits the list, settles the row's place, tells that list's observer what is
 * coming, then makes the change. RowChanged follows once the change has returned or thrown.
 */
#include "search/AppState.h"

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
    // A copy would send a second RowChanged for one announcement.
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

// The leading :: reaches the free function; without it the name would find this member.
void TAppState::LoadRom(const std::string& path) {
    ::LoadRom(path, RomInfo, Status, SymbolTable, Results);
}

void TAppState::ReadSymbolFile(const std::string& path, TMessenger& messenger) {
    ::ReadSymbolFile(path, SymbolTable, Results, messenger);
}

void TAppState::WriteSymbolFile(const std::string& path) const {
    ::WriteSymbolFile(path, SymbolTable);
}

const tCallMatches& TAppState::SearchAll() {
    return ::SearchAll(RomInfo, SymbolTable, Symbols, Results, Scanner);
}

const tCallMatches& TAppState::SearchSelected(std::optional<std::size_t> selectedRow) {
    return ::SearchSelected(RomInfo, SymbolTable, selectedRow, Symbols, Results, Scanner);
}

std::size_t TAppState::AddSymbol(std::string offsetText, std::string name) {
    SymbolTable.Commit(); // the place is one among the committed rows
    const std::size_t at = SymbolTable.UpperBound(offsetText);
    if (symbolTableObserver_)
        symbolTableObserver_->RowInserting(at);
    // Created only after RowInserting returns, so an announcement that throws is not followed by
    // RowChanged.
    const TAnnounced done(symbolTableObserver_);
    return SymbolTable.Add(std::move(offsetText), std::move(name));
}

void TAppState::DeleteSymbol(std::size_t index) {
    SymbolTable.Commit();
    // Checked before the observer is told, so a bad index throws with nothing announced.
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
    // With rows A, B, C, D, renaming row 0 to C gives bound 3 and place 2; renaming row 3 to B
    // gives bound 2, kept as it is.
    const std::size_t to = bound > index ? bound - 1 : bound;
    if (resultsObserver_)
        resultsObserver_->RowMoving(index, to);
    const TAnnounced done(resultsObserver_);
    return Results.SetCaption(index, std::move(caption));
}

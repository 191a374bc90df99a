#include "search/AppState.h"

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

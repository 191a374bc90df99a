#include "search/CallSearch.h"

#include <array>
#include <memory>

#include "rom/FileError.h"
#include "search/CallIndex.h"

namespace {

// The low 26 bits of a J or JAL word: the target address shifted right by two. The top four
// bits of the address come from the delay slot's address, which is why they play no part here.
constexpr std::uint32_t TargetMask = 0x03FFFFFF;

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

std::uint32_t ParseSymbolAddress(std::string_view offsetText) {
    const std::size_t skip = (!offsetText.empty() && offsetText[0] == '$') ? 1 : 2;
    const std::string_view digits =
        offsetText.size() > skip ? offsetText.substr(skip, 8) : std::string_view();
    std::uint32_t value = 0;
    bool valid = !digits.empty();
    for (char c : digits) {
        const int d = HexDigit(c);
        if (d < 0) {
            valid = false;
            break;
        }
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    if (!valid)
        throw TConvertError("'$" + std::string(digits) + "' is not a valid hexadecimal address " +
                            "(offset text \"" + std::string(offsetText) + "\")");
    return value;
}

tSymbol MakeSymbol(const tRowRef& row) {
    const std::uint32_t address = ParseSymbolAddress(row.Caption);
    const std::uint32_t target = (address >> 2) & TargetMask;
    return {row.Detail, (OpcodeJ << 26) + target, (OpcodeJAL << 26) + target};
}

std::string FormatOffset(std::uint64_t offset) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    int count = 8;
    while (count < 16 && (offset >> (4 * count)) != 0)
        ++count;
    std::string text(2 + static_cast<std::size_t>(count), '0');
    text[1] = 'x';
    for (int i = 0; i < count; ++i)
        text[1 + static_cast<std::size_t>(count - i)] = Digits[(offset >> (4 * i)) & 0xF];
    return text;
}

struct TScanner::tMemory {
    TCallIndex Index;
    TCallIndex::tScratch Scratch;
    // One fixed block buffer: the image is never wholly in memory.
    std::array<std::uint8_t, ScanBlockSize> Block;
};

TScanner::TScanner() : memory_(std::make_unique<tMemory>()) {}
TScanner::~TScanner() = default;
TScanner::TScanner(TScanner&&) noexcept = default;
TScanner& TScanner::operator=(TScanner&&) noexcept = default;

namespace {

void Scan(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols, TCallIndex& index,
          TCallIndex::tScratch& scratch, std::uint8_t* block, tCallMatches& matches) {
    const int fd = OpenRegularFileForReading(romInfo.FileName);
    TFileCloser closer(fd);
    if (symbols.empty())
        return;

    // The index tests the words as stored, so the blocks are read and never converted.
    index.Build(symbols, romInfo.Format);
    std::uint64_t base = 0;
    for (;;) {
        const std::size_t n = ReadFully(fd, romInfo.FileName, block, ScanBlockSize);
        if (n == 0)
            break;
        if (base + n > tCallMatch::OffsetLimit)
            RaiseFileError("search", romInfo.FileName, "the image is larger than 1 TiB");
        index.ScanBlock(block, n / 4, base, scratch, matches);
        base += n;
        if (n < ScanBlockSize)
            break;
    }
}

} // namespace

void ScanRom(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols, tCallMatches& matches) {
    TScanner scanner;
    try {
        scanner.Scan(romInfo, symbols);
    } catch (...) {
        matches.insert(matches.end(), scanner.Matches().begin(), scanner.Matches().end());
        throw;
    }
    matches.insert(matches.end(), scanner.Matches().begin(), scanner.Matches().end());
}

const tCallMatches& TScanner::Scan(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols) {
    matches_.clear();
    ::Scan(romInfo, symbols, memory_->Index, memory_->Scratch, memory_->Block.data(), matches_);
    // Room kept from an earlier search with far more matches is given back.
    constexpr std::size_t KeptRoom = std::size_t{1} << 20; // matches: 8 MiB
    if (matches_.capacity() > KeptRoom && matches_.capacity() > 4 * matches_.size())
        matches_.shrink_to_fit();
    return matches_;
}

void AppendResults(const std::vector<tSymbol>& symbols, const tCallMatches& matches,
                   TSortedRowList& results) {
    // The names are given once, so each is keyed once, not once per row.
    std::vector<std::string_view> names;
    names.reserve(symbols.size());
    for (const tSymbol& s : symbols)
        names.emplace_back(s.Name);
    results.Append(
        names, matches.size(), [&](std::size_t i) { return matches[i].Symbol(); },
        [&](std::size_t i) { return FormatOffset(matches[i].Offset()); });
}

namespace {

const tCallMatches& ScanAndAppend(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
                                  TSortedRowList& results, TScanner& scanner) {
    try {
        scanner.Scan(romInfo, symbols);
    } catch (...) {
        // The rows found before a failure stay in the results.
        AppendResults(symbols, scanner.Matches(), results);
        throw;
    }
    AppendResults(symbols, scanner.Matches(), results);
    return scanner.Matches();
}

const tCallMatches NoMatches;

} // namespace

const tCallMatches& SearchAll(const tRomInfo& romInfo, const TSortedRowList& symbolTable,
                              std::vector<tSymbol>& symbols, TSortedRowList& results,
                              TScanner& scanner) {
    if (symbolTable.Empty() || romInfo.FileName.empty())
        return NoMatches;
    std::vector<tSymbol> prepared;
    prepared.reserve(symbolTable.Count());
    for (std::size_t i = 0; i < symbolTable.Count(); ++i)
        prepared.push_back(MakeSymbol(symbolTable[i]));
    symbols = std::move(prepared);
    return ScanAndAppend(romInfo, symbols, results, scanner);
}

const tCallMatches& SearchSelected(const tRomInfo& romInfo, const TSortedRowList& symbolTable,
                                   std::optional<std::size_t> selected,
                                   std::vector<tSymbol>& symbols, TSortedRowList& results,
                                   TScanner& scanner) {
    if (!selected || *selected >= symbolTable.Count() || romInfo.FileName.empty())
        return NoMatches;
    symbols = {MakeSymbol(symbolTable[*selected])};
    return ScanAndAppend(romInfo, symbols, results, scanner);
}

#include "search/CallSearch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rom/FileError.h"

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

// Finds the symbols whose J and JAL words a word may be: a test of the opcode, a small bitmap
// over a hash of the 26-bit target that rules out nearly every other word without a branch, then
// a sorted table of the targets for the exact answer.
class TCallIndex {
public:
    explicit TCallIndex(const std::vector<tSymbol>& symbols) : filter_(FilterWords, 0) {
        entries_.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            // A symbol's J and JAL words share their target field; compare both words anyway, so
            // that a hand-made tSymbol whose words disagree is still matched exactly.
            entries_.push_back({symbols[i].JWord, i, tCallKind::J});
            entries_.push_back({symbols[i].JALWord, i, tCallKind::JAL});
        }
        // Word, then symbol index: the matches of one word come out in array order.
        std::sort(entries_.begin(), entries_.end(), [](const tEntry& a, const tEntry& b) {
            return a.Word != b.Word ? a.Word < b.Word : a.Symbol < b.Symbol;
        });
        for (const tEntry& e : entries_) {
            const std::uint32_t h = Hash(e.Word);
            filter_[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
    }

    // Whether `word` may be one of the symbols' words; never false for one that is.
    bool MayMatch(std::uint32_t word) const {
        const std::uint32_t h = Hash(word);
        return (filter_[h >> 6] >> (h & 63)) & 1;
    }

    // Appends the matches of `word` at `offset`.
    void Match(std::uint32_t word, std::uint64_t offset, std::vector<tCallMatch>& out) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), word,
                                   [](const tEntry& e, std::uint32_t w) { return e.Word < w; });
        for (; it != entries_.end() && it->Word == word; ++it)
            out.push_back({it->Symbol, offset, it->Kind});
    }

private:
    static constexpr unsigned FilterBits = 20; // 2^20 bits: 128 KiB, kept in the L2 cache
    static constexpr std::size_t FilterWords = (std::size_t{1} << FilterBits) / 64;

    static std::uint32_t Hash(std::uint32_t word) {
        return (word * 0x9E3779B1u) >> (32 - FilterBits);
    }

    struct tEntry {
        std::uint32_t Word;
        std::size_t Symbol;
        tCallKind Kind;
    };
    std::vector<tEntry> entries_;
    std::vector<std::uint64_t> filter_;
};

std::uint32_t LoadBigEndian(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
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

tSymbol MakeSymbol(const tRow& row) {
    const std::uint32_t address = ParseSymbolAddress(row.Caption);
    const std::uint32_t target = (address >> 2) & TargetMask;
    return {row.Detail, (OpcodeJ << 26) + target, (OpcodeJAL << 26) + target};
}

std::string FormatOffset(std::uint64_t offset) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(offset));
    return text;
}

void ScanRom(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
             std::vector<tCallMatch>& matches) {
    const int fd = OpenRegularFileForReading(romInfo.FileName);
    TFileCloser closer(fd);
    if (symbols.empty())
        return;

    const TCallIndex index(symbols);
    // One fixed block buffer: the image is never wholly in memory.
    auto block = std::make_unique<std::array<std::uint8_t, ScanBlockSize>>();
    std::uint64_t base = 0;
    for (;;) {
        const std::size_t n = ReadFully(fd, romInfo.FileName, block->data(), ScanBlockSize);
        if (n == 0)
            break;
        ByteSwap(block->data(), n, romInfo.Format);
        const std::size_t words = n / 4;
        const std::uint8_t* p = block->data();
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint32_t w = LoadBigEndian(p + 4 * i);
            // Opcode 2 (J) or 3 (JAL): the top five bits are 00001.
            const bool candidate = (w >> 27) == 1;
            if (candidate & index.MayMatch(w))
                index.Match(w, base + 4 * i, matches);
        }
        base += n;
        if (n < ScanBlockSize)
            break;
    }
}

void AppendResults(const std::vector<tSymbol>& symbols, const std::vector<tCallMatch>& matches,
                   TSortedRowList& results) {
    std::vector<tRow> rows;
    rows.reserve(matches.size());
    for (const tCallMatch& m : matches)
        rows.push_back({symbols[m.Symbol].Name, FormatOffset(m.Offset)});
    results.Append(std::move(rows));
}

namespace {

std::vector<tCallMatch> ScanAndAppend(const tRomInfo& romInfo, const std::vector<tSymbol>& symbols,
                                      TSortedRowList& results) {
    std::vector<tCallMatch> matches;
    try {
        ScanRom(romInfo, symbols, matches);
    } catch (...) {
        // The rows found before a failure stay in the results.
        AppendResults(symbols, matches, results);
        throw;
    }
    AppendResults(symbols, matches, results);
    return matches;
}

} // namespace

std::vector<tCallMatch> SearchAll(const tRomInfo& romInfo, const TSortedRowList& symbolTable,
                                  std::vector<tSymbol>& symbols, TSortedRowList& results) {
    if (symbolTable.Empty() || romInfo.FileName.empty())
        return {};
    std::vector<tSymbol> prepared;
    prepared.reserve(symbolTable.Count());
    for (std::size_t i = 0; i < symbolTable.Count(); ++i)
        prepared.push_back(MakeSymbol(symbolTable[i]));
    symbols = std::move(prepared);
    return ScanAndAppend(romInfo, symbols, results);
}

std::vector<tCallMatch> SearchSelected(const tRomInfo& romInfo, const TSortedRowList& symbolTable,
                                       std::optional<std::size_t> selected,
                                       std::vector<tSymbol>& symbols, TSortedRowList& results) {
    if (!selected || *selected >= symbolTable.Count() || romInfo.FileName.empty())
        return {};
    symbols = {MakeSymbol(symbolTable[*selected])};
    return ScanAndAppend(romInfo, symbols, results);
}

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/AppState.h"
#include "io/Errors.h"
#include "reference/ReferenceScan.h"
#include "search/Workers.h"
#include "support/TestSupport.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

using tPairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint32_t JalInitGame = MakeCallWord(OpcodeJAL, 0x80246000);
constexpr std::uint32_t JInitGame = MakeCallWord(OpcodeJ, 0x80246000);
constexpr std::uint32_t JalBoot = MakeCallWord(OpcodeJAL, 0x80000400);
constexpr std::uint32_t JBoot = MakeCallWord(OpcodeJ, 0x80000400);

TEST(CallSearch, ParseSymbolAddress) {
    struct Case {
        const char* Text;
        std::uint32_t Address;
    };
    const Case cases[] = {
        {"0x80246000", 0x80246000},
        {"0X80000400", 0x80000400},
        {"zz80000400", 0x80000400},
        {"0x802460", 0x00802460},
        {"0x8024600012", 0x80246000},
        {"0xabcDEF01", 0xABCDEF01},
        {"0x0", 0},
        {"$80001000", 0x80001000},
        {"$8000100012", 0x80001000},
        {"0xFFFFFFFF", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseSymbolAddress(c.Text), c.Address);
    }
    for (const char* bad : {"", "0x", "$", "0xZZ", "0x 1", "0x-1", "0x1g", "", "80246000,x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THAT([&] { ParseSymbolAddress(bad); },
                    ThrowsMessage<TConvertError>(HasSubstr(std::string("\"") + bad + "\"")));
    }
}

TEST(CallSearch, MakeSymbol) {
    const tSymbol s = MakeSymbol({"0x80246000", "InitGame"});
    EXPECT_EQ(s.Name, "InitGame");
    EXPECT_EQ(s.JWord, 0x08091800u);
    EXPECT_EQ(s.JALWord, 0x0C091800u);
    // The top four bits of the address play no part.
    EXPECT_EQ(MakeSymbol({"0x00246000", "x"}).JALWord, 0x0C091800u);
    EXPECT_EQ(MakeSymbol({"0xFFFFFFFF", "x"}).JWord, 0x0BFFFFFFu);
}

TEST(CallSearch, FormatOffset) {
    EXPECT_EQ(FormatOffset(0x1000), "0x00001000");
    EXPECT_EQ(FormatOffset(0xABCDEF0), "0x0ABCDEF0");
    EXPECT_EQ(FormatOffset(0x123456789), "0x123456789");
}

// An image with `words` at their offsets, loaded in `format`, searched with the given table.
tPairs Search(const std::vector<std::pair<std::size_t, std::uint32_t>>& words, std::size_t size,
              std::uint8_t format, const std::vector<tRow>& table, int times = 1) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', size);
    for (const auto& [offset, word] : words)
        PutWord(image, offset, word);
    TAppState state;
    state.LoadRom(dir.Write("t.rom", InFormat(image, format)));
    AppendRows(state.SymbolTable, table);
    for (int i = 0; i < times; ++i)
        state.SearchAll();
    return RowPairs(state.Results);
}

TEST(CallSearch, FindsJalAndJInEveryByteOrder) {
    const std::vector<tRow> table = {{"0x80246000", "InitGame"}};
    for (std::uint8_t format = 1; format <= 4; ++format) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_EQ(Search({{0x1000, JalInitGame}, {0x2000, JInitGame}, {0x3000, JalInitGame + 1}},
                         0x4000, format, table),
                  (tPairs{{"InitGame", "0x00001000"}, {"InitGame", "0x00002000"}}));
    }
}

TEST(CallSearch, V64StoredWordFromTheExample) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', 0x2000);
    ByteSwap(image.data(), image.size(), FormatV64);
    const std::uint8_t stored[] = {0x09, 0x0C, 0x00, 0x18};
    std::copy(std::begin(stored), std::end(stored), image.begin() + 0x1000);
    TAppState state;
    state.LoadRom(dir.Write("t.v64", image));
    ASSERT_EQ(state.Status.Format, "V64");
    state.SymbolTable.Add("0x80246000", "InitGame");
    state.SearchAll();
    EXPECT_EQ(RowPairs(state.Results), (tPairs{{"InitGame", "0x00001000"}}));
}

TEST(CallSearch, BlockBoundaryAndTrailingBytes) {
    const std::vector<tRow> table = {{"0x80000400", "Boot"}};
    for (std::uint8_t format = 1; format <= 4; ++format) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_EQ(Search({{61436, JalBoot}, {61440, JBoot}, {122876, JalBoot}, {122880, JalBoot}},
                         122884 + 3, format, table),
                  (tPairs{{"Boot", "0x0000EFFC"},
                          {"Boot", "0x0000F000"},
                          {"Boot", "0x0001DFFC"},
                          {"Boot", "0x0001E000"}}));
    }
}

TEST(CallSearch, DuplicateRowsAndRepeatedSearches) {
    const std::vector<std::pair<std::size_t, std::uint32_t>> words = {{0x100, JalBoot},
                                                                      {0x80, JBoot}};
    // Same address, two names: a row each per call site, names in table order per word.
    EXPECT_EQ(Search(words, 0x200, 1, {{"0x80000400", "Boot"}, {"0x80000400", "Alias"}}),
              (tPairs{{"Alias", "0x00000080"},
                      {"Alias", "0x00000100"},
                      {"Boot", "0x00000080"},
                      {"Boot", "0x00000100"}}));
    // A row listed twice gives two identical result rows.
    EXPECT_EQ(Search(words, 0x200, 1, {{"0x80000400", "Boot"}, {"0x80000400", "Boot"}}),
              (tPairs{{"Boot", "0x00000080"},
                      {"Boot", "0x00000080"},
                      {"Boot", "0x00000100"},
                      {"Boot", "0x00000100"}}));
    // Searching twice lists every finding twice, the second search's rows after the first's.
    EXPECT_EQ(Search(words, 0x200, 1, {{"0x80000400", "Boot"}}, 2),
              (tPairs{{"Boot", "0x00000080"},
                      {"Boot", "0x00000100"},
                      {"Boot", "0x00000080"},
                      {"Boot", "0x00000100"}}));
}

TEST(CallSearch, NothingToSearch) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', 0x100);
    PutWord(image, 0x80, JalBoot);
    const std::string path = dir.Write("t.z64", image);

    TAppState noImage;
    noImage.SymbolTable.Add("0x80000400", "Boot");
    EXPECT_TRUE(noImage.SearchAll().empty());
    EXPECT_TRUE(noImage.SearchSelected(0).empty());

    TAppState state;
    state.LoadRom(path);
    state.SearchAll(); // empty table
    state.SymbolTable.Add("0x80000400", "Boot");
    state.SearchSelected(std::nullopt);
    state.SearchSelected(5); // no such row
    EXPECT_TRUE(state.Results.Empty());
    state.SearchSelected(0);
    EXPECT_EQ(RowPairs(state.Results), (tPairs{{"Boot", "0x00000080"}}));
    EXPECT_EQ(state.Symbols.size(), 1u);

    // A file emptied after loading is no longer the image loaded: its search fails, naming it.
    TAppState empty;
    empty.LoadRom(dir.Write("empty.bin", std::string("\1\2\3\4", 4)));
    ::truncate(empty.RomInfo.FileName.c_str(), 0);
    empty.SymbolTable.Add("0x80000400", "Boot");
    EXPECT_THROW(empty.SearchAll(), TFileError);
    EXPECT_TRUE(empty.Results.Empty());
}

TEST(CallSearch, SearchSelectedUsesOnlyThatRow) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', 0x100);
    PutWord(image, 0x80, JalBoot);
    PutWord(image, 0x84, MakeCallWord(OpcodeJAL, 0x80000800));
    TAppState state;
    state.LoadRom(dir.Write("t.z64", image));
    AppendRows(state.SymbolTable, {{"0x80000400", "A"}, {"0x80000800", "B"}});
    const auto matches = state.SearchSelected(1);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].Kind(), tCallKind::JAL);
    EXPECT_EQ(RowPairs(state.Results), (tPairs{{"B", "0x00000084"}}));
}

// Each result row's tag indexes the session's matches, across searches and renames: the match
// gives the row's offset and kind. Opening a file empties both; a search into emptied results
// starts the matches again.
TEST(CallSearch, ResultRowsTagTheirMatches) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', 0x200);
    PutWord(image, 0x80, 0x0C000200); // JAL B
    PutWord(image, 0x84, 0x08000100); // J A
    PutWord(image, 0x90, 0x0C000100); // JAL A
    PutWord(image, 0xA0, 0x08000200); // J B
    TAppState state;
    state.LoadRom(dir.Write("t.z64", image));
    AppendRows(state.SymbolTable, {{"0x80000400", "A"}, {"0x80000800", "B"}});
    state.SearchAll();
    state.SearchSelected(1);
    state.RenameResult(0, "Z");
    ASSERT_EQ(state.Results.Count(), 6u);
    ASSERT_EQ(state.ResultMatches.size(), 6u);
    std::vector<std::uint32_t> tags;
    for (std::size_t i = 0; i < state.Results.Count(); ++i) {
        const tCallMatch match = state.ResultMatches.at(state.Results.Tag(i));
        EXPECT_EQ(FormatOffset(match.Offset()), state.Results[i].Detail) << i;
        const std::uint32_t word = match.Offset() == 0x80 || match.Offset() == 0x90 ? 0x0C : 0x08;
        EXPECT_EQ(match.Kind(), word == 0x0C ? tCallKind::JAL : tCallKind::J) << i;
        tags.push_back(state.Results.Tag(i));
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    // Results emptied without the session: the next search's matches start again at 0.
    state.Results.Clear();
    state.SearchSelected(0);
    EXPECT_EQ(state.ResultMatches.size(), 2u);
    EXPECT_EQ(state.Results.Tag(0) + state.Results.Tag(1), 1u);
    const std::string path = state.RomInfo.FileName;
    state.LoadRom(path);
    EXPECT_TRUE(state.Results.Empty());
    EXPECT_TRUE(state.ResultMatches.empty());
}

TEST(CallSearch, BadOffsetTextFailsBeforeTheImageIsOpened) {
    TTempDir dir;
    TAppState state;
    state.LoadRom(dir.Write("t.z64", MakeImage("T", 'E', 0x100)));
    std::filesystem::remove(state.RomInfo.FileName);
    AppendRows(state.SymbolTable, {{"0x80000400", "A"}, {"0xNOPE", "B"}});
    EXPECT_THAT([&] { state.SearchAll(); }, ThrowsMessage<TConvertError>(HasSubstr("0xNOPE")));
    EXPECT_TRUE(state.Results.Empty());
}

TEST(CallSearch, ImageGoneSinceLoadingFailsWithNoRows) {
    TTempDir dir;
    TAppState state;
    state.LoadRom(dir.Write("t.z64", MakeImage("T", 'E', 0x100)));
    state.SymbolTable.Add("0x80000400", "A");
    std::filesystem::remove(state.RomInfo.FileName);
    EXPECT_THAT([&] { state.SearchAll(); },
                ThrowsMessage<TFileError>(HasSubstr("No such file or directory")));
    EXPECT_TRUE(state.Results.Empty());
}

// A search of every row gives each row its own name and address, whatever order the rows' texts
// were added in (a file's, in the order of their lines; then rows added one by one, and a row
// removed), for every form of offset text; and the bad row it fails at is the first in table
// order, not in the order of the file's lines. With 70,000 rows the rows are shared out among
// threads.
TEST(CallSearch, EveryRowsSymbolIsItsOwnInTableOrder) {
    TTempDir dir;
    const std::string image = dir.Write("t.z64", MakeImage("T", 'E', 0x100));
    for (const std::size_t count : {std::size_t{9}, std::size_t{70000}}) {
        SCOPED_TRACE(count);
        TAppState state;
        state.Scanner.SetThreads(4);
        state.LoadRom(image);
        std::mt19937 random(11);
        const char* const forms[] = {"0x%08X", "0x%08x", "0X%08X", "$%08X", "0x%X", "0x%08X1"};
        std::vector<tRow> rows;
        for (std::size_t i = 0; i < count; ++i) {
            char caption[24];
            std::snprintf(caption, sizeof caption, forms[i % 6 == 5 ? random() % 6 : 0],
                          static_cast<unsigned>(random()));
            rows.push_back({caption, "f" + std::to_string(i)});
        }
        AppendRows(state.SymbolTable, rows);
        state.SymbolTable.Add("0x80000400", "Added");
        state.SymbolTable.Add("$80000800", "AddedToo");
        state.SymbolTable.Remove(3);

        std::vector<std::size_t> all(state.SymbolTable.Count());
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        state.FindCalls(all);
        const std::vector<tSymbol> found = state.Symbols;
        state.SearchAll();
        ASSERT_EQ(found.size(), all.size());
        ASSERT_EQ(state.Symbols.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const tSymbol want = MakeSymbol(state.SymbolTable[i]);
            for (const tSymbol& s : {found[i], state.Symbols[i]}) {
                ASSERT_EQ(s.Name, want.Name) << i;
                ASSERT_EQ(s.Address, want.Address) << i;
                ASSERT_EQ(s.JWord, want.JWord) << i;
                ASSERT_EQ(s.JALWord, want.JALWord) << i;
            }
        }

        // The later line is the first row.
        AppendRows(state.SymbolTable, {{"0xNOPE2", "late"}, {"0xNOPE1", "early"}});
        all.resize(state.SymbolTable.Count());
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        const auto failed = ThrowsMessage<TConvertError>(HasSubstr("\"0xNOPE1\""));
        EXPECT_THAT([&] { state.FindCalls(all); }, failed);
        EXPECT_THAT([&] { state.SearchAll(); }, failed);
    }
}

// The scan gives exactly the matches, and their order, of comparing every word with both words
// of every symbol: for symbols spread over every target, over a narrow range (whose words share
// their high bits, which the scan tests first), one symbol, and words no MakeSymbol makes.
TEST(CallSearch, SameMatchesAsTheLoopOverEverySymbol) {
    struct tCase {
        const char* Name;
        std::uint32_t TargetMask; // of random targets (addresses shifted right by two)
        std::uint32_t TargetBase;
        int Count;
        bool HandMade; // words that are not J or JAL words, and a word that is both
    };
    const tCase cases[] = {
        {"every target", 0x3FFFFFF, 0, 300, false},
        {"8 MiB of memory", 0x1FFFFF, 0, 300, false},
        {"one 64 KiB segment", 0x3FFF, 0x120000, 40, false},
        {"one symbol", 0, 0x91800, 1, false},
        {"hand-made words", 0x1FFFFF, 0, 50, true},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 random(7);
        TTempDir dir;
        const std::size_t size = 3 * ScanBlockSize + 1234;
        std::vector<std::uint8_t> image(size);
        for (auto& b : image)
            b = static_cast<std::uint8_t>(random());
        std::vector<tSymbol> symbols;
        for (int i = 0; i < c.Count; ++i) {
            const std::uint32_t address = 4 * (c.TargetBase + (random() & c.TargetMask));
            symbols.push_back({"f" + std::to_string(i), MakeCallWord(OpcodeJ, address),
                               MakeCallWord(OpcodeJAL, address)});
        }
        symbols.push_back(symbols[symbols.size() / 2]); // a duplicate
        if (c.HandMade) {
            symbols.push_back({"data", 0x3C1A8000, 0x00000000});
            const std::uint32_t both = MakeCallWord(OpcodeJAL, 0x48C);
            symbols.push_back({"both", both, both});
            symbols.push_back({"jal of another", symbols[3].JALWord, 0x27BDFFE8});
        }
        for (std::size_t at = 0; at + 4 <= size; at += 4 * (1 + random() % 40)) {
            const tSymbol& s = symbols[random() % symbols.size()];
            PutWord(image, at, random() % 2 ? s.JWord : s.JALWord);
        }
        image[0] = 0x80;
        for (std::uint8_t format = 1; format <= 4; ++format) {
            SCOPED_TRACE(static_cast<int>(format));
            const std::vector<std::uint8_t> stored = InFormat(image, format);
            tRomInfo rom;
            rom.FileName = dir.Write("r.bin", stored);
            rom.Size = static_cast<std::int64_t>(stored.size());
            rom.Format = format;
            TScanner scanner;
            const tCallMatches matches = scanner.Scan(rom, symbols);

            const tCallMatches expected = ReferenceScan(stored.data(), size, format, symbols);
            ASSERT_GT(expected.size(), 1000u);
            ASSERT_EQ(matches.size(), expected.size());
            for (std::size_t i = 0; i < matches.size(); ++i) {
                ASSERT_EQ(matches[i].Symbol(), expected[i].Symbol()) << i;
                ASSERT_EQ(matches[i].Offset(), expected[i].Offset()) << i;
                ASSERT_EQ(matches[i].Kind(), expected[i].Kind()) << i;
            }
        }
    }
}

} // namespace

namespace {

TEST(CallSearch, ResultOrderOnThreadsIsTheResultsListsOrder) {
    // Names that collate apart from their bytes' order, names that share their first ten
    // characters (as splat's do), and names that several symbols share.
    std::vector<tSymbol> symbols;
    for (int i = 0; i < 300; ++i) {
        const std::string name = (i % 4 == 0   ? "a"
                                  : i % 4 == 1 ? "B"
                                  : i % 4 == 2 ? "_b"
                                               : "func_80001") +
                                 std::to_string(i % 250);
        symbols.push_back({name, 0, 0});
    }
    tCallMatches matches;
    std::uint32_t seed = 7;
    for (std::uint64_t i = 0; i < 300000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        matches.push_back({4 * i, (seed >> 8) % 300, (seed & 1) ? tCallKind::JAL : tCallKind::J});
    }
    TSortedRowList list;
    AppendResults(symbols, matches, list);
    tResultOrder listOrder(list.Count());
    for (std::size_t r = 0; r < list.Count(); ++r)
        listOrder[r] = list.Tag(r);

    TWorkers workers(4);
    EXPECT_EQ(ResultOrder(symbols, matches, tTieOrder::ScanOrder), listOrder);
    EXPECT_EQ(ResultOrder(symbols, matches, tTieOrder::ScanOrder, &workers), listOrder);
    // Symbol by symbol: among equal names, each symbol's rows after the ones before it.
    const tResultOrder bySymbol = ResultOrder(symbols, matches, tTieOrder::SymbolBySymbol);
    EXPECT_EQ(ResultOrder(symbols, matches, tTieOrder::SymbolBySymbol, &workers), bySymbol);
    std::vector<std::size_t> nameRank(matches.size());
    for (std::size_t r = 0, rank = 0; r < listOrder.size(); ++r) {
        if (r > 0 && symbols[matches[listOrder[r]].Symbol()].Name !=
                         symbols[matches[listOrder[r - 1]].Symbol()].Name)
            ++rank;
        nameRank[listOrder[r]] = rank;
    }
    tResultOrder expected = listOrder;
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::pair{nameRank[a], matches[a].Symbol()} <
               std::pair{nameRank[b], matches[b].Symbol()};
    });
    EXPECT_EQ(bySymbol, expected);
}

} // namespace

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "support/TestSupport.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

// Records each announcement with the list as it stood then, and each end of a change.
class TRecordingObserver : public TRowListObserver {
public:
    explicit TRecordingObserver(const TSortedRowList& list) : list_(list) {}
    std::vector<std::string> Events;
    std::vector<tPairs> Before; // the rows at each announcement

    void RowInserting(std::size_t index) override { Announce("insert " + std::to_string(index)); }
    void RowRemoving(std::size_t index) override { Announce("remove " + std::to_string(index)); }
    void RowMoving(std::size_t from, std::size_t to) override {
        Announce("move " + std::to_string(from) + " " + std::to_string(to));
    }
    void RowChanged() override { Events.push_back("done"); }

private:
    void Announce(std::string event) {
        Events.push_back(std::move(event));
        Before.push_back(RowPairs(list_));
    }
    const TSortedRowList& list_;
};

struct tObservedState {
    TAppState State;
    TRecordingObserver Symbols{State.SymbolTable};
    TRecordingObserver Results{State.Results};
    tObservedState() { State.ObserveRows(&Symbols, &Results); }
};

TEST(AppState, AddAndDeleteAnnounceTheirRowBeforeTheChange) {
    tObservedState s;
    AppendRows(s.State.SymbolTable, {{"0x80000400", "Boot"}, {"0x80000450", "Write"}});
    const tPairs before = RowPairs(s.State.SymbolTable);
    struct Case {
        const char* Offset;
        std::size_t Index;
    };
    // After their equals; "$" and "0X" where the collation puts them.
    const Case cases[] = {{"0x80000440", 1}, {"0x80000400", 1}, {"$1", 0}, {"0X9", 5}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Offset);
        s.Symbols.Events.clear();
        const tPairs rows = RowPairs(s.State.SymbolTable);
        EXPECT_EQ(s.State.AddSymbol(c.Offset, "New"), c.Index);
        EXPECT_EQ(s.Symbols.Events,
                  (std::vector<std::string>{"insert " + std::to_string(c.Index), "done"}));
        EXPECT_EQ(s.Symbols.Before.back(), rows);
        EXPECT_EQ(s.State.SymbolTable[c.Index].Caption, c.Offset);
    }
    s.Symbols.Events.clear();
    const tPairs rows = RowPairs(s.State.SymbolTable);
    s.State.DeleteSymbol(2);
    EXPECT_EQ(s.Symbols.Events, (std::vector<std::string>{"remove 2", "done"}));
    EXPECT_EQ(s.Symbols.Before.back(), rows);
    EXPECT_EQ(s.State.SymbolTable.Count(), rows.size() - 1);
    // A row that is not there is refused before anything is announced.
    s.Symbols.Events.clear();
    EXPECT_THROW(s.State.DeleteSymbol(s.State.SymbolTable.Count()), std::out_of_range);
    EXPECT_THROW(s.State.RenameResult(0, "x"), std::out_of_range);
    EXPECT_TRUE(s.Symbols.Events.empty());
    EXPECT_TRUE(s.Results.Events.empty());
    EXPECT_NE(before, RowPairs(s.State.SymbolTable));
}

TEST(AppState, RenameAnnouncesWhereTheRowGoes) {
    struct Case {
        std::size_t From;
        const char* Caption;
        std::size_t To;
    };
    const Case cases[] = {
        {0, "e", 2},         // down, past equals
        {3, "a", 0},         // to the top
        {1, "d", 2},         // the same caption: after its equals
        {2, "d", 2},         // already after them: stays
        {2, "c", 1},         // up by one
        {0, "a", 0},         // stays first
        {0, "z", 3},         // to the end
        {1, "\xC9t\xE9", 2}, // a caption for ICU: "E" with an accent, before "f"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.From) + " " + c.Caption);
        tObservedState s;
        AppendRows(s.State.Results, {{"b", "1"}, {"d", "2"}, {"d", "3"}, {"f", "4"}});
        const std::string detail = s.State.Results[c.From].Detail;
        EXPECT_EQ(s.State.RenameResult(c.From, c.Caption), c.To);
        EXPECT_EQ(s.Results.Events,
                  (std::vector<std::string>{
                      "move " + std::to_string(c.From) + " " + std::to_string(c.To), "done"}));
        EXPECT_EQ(s.Results.Before.back(),
                  (tPairs{{"b", "1"}, {"d", "2"}, {"d", "3"}, {"f", "4"}}));
        EXPECT_EQ(s.State.Results[c.To].Caption, c.Caption);
        EXPECT_EQ(s.State.Results[c.To].Detail, detail);
        EXPECT_TRUE(s.Symbols.Events.empty());
    }
}

TEST(AppState, MarkedRowIsFoundAfterRowsWereAdded) {
    TSortedRowList list;
    AppendRows(list, {{"Mix", "a"}, {"Loop", "b"}, {"Mix", "c"}, {"\xC9t\xE9", "d"}, {"Mix", "e"}});
    std::vector<std::pair<std::string, tRowMark>> marks;
    for (std::size_t i = 0; i < list.Count(); ++i)
        marks.emplace_back(list[i].Detail, MarkRow(list, i));
    AppendRows(list,
               {{"Mix", "n1"}, {"Aaa", "n2"}, {"Mix", "n3"}, {"Loop", "n4"}, {"\xC9t\xE9", "n5"}});
    list.Add("Mix", "n6");
    for (const auto& [detail, mark] : marks) {
        SCOPED_TRACE(detail);
        const std::size_t at = FindMarkedRow(list, mark);
        ASSERT_LT(at, list.Count());
        EXPECT_EQ(list[at].Detail, detail);
    }
    EXPECT_THROW(MarkRow(list, list.Count()), std::out_of_range);
}

} // namespace

// The window's search applies the overlay rule: a call from the main code into the overlays'
// shared range lists each overlay's function there, and the row's site names their count.
TEST(AppState, ResultsOfOverlaysNameTheirCandidates) {
    TAppState state;
    TRecordingMessenger messenger;
    state.LoadRom(CALLSITE64_TEST_DATA "/overlay/overlay.z64");
    state.ReadSymbolFile(CALLSITE64_TEST_DATA "/overlay/overlay.elf", messenger,
                         DetectSymbolFileFormat(CALLSITE64_TEST_DATA "/overlay/overlay.elf"));
    state.SearchAll();
    const TCrossReference xref = state.CrossReference();
    std::size_t shared = 0, own = 0;
    for (std::size_t i = 0; i < state.Results.Count(); ++i) {
        const std::string site = state.ResultSiteText(i, xref);
        if (state.Results[i].Caption != "OvlB_Entry")
            continue;
        // Called from RunOverlay in the main code, and from OvlB_Update in its own overlay.
        if (site.find(" in RunOverlay+") != std::string::npos) {
            EXPECT_NE(site.find(", one of 3 functions at its target"), std::string::npos) << site;
            ++shared;
        } else {
            EXPECT_EQ(site.find("one of"), std::string::npos) << site;
            EXPECT_NE(site.find(" in OvlB_Update+"), std::string::npos) << site;
            ++own;
        }
    }
    EXPECT_GE(shared, 1u);
    EXPECT_EQ(own, 1u);
}

// A search with overlays keeps, at every call site, exactly the rows that the rule lets the site
// reach, in the symbols' order, each with the rule's count of candidates: calls within an overlay,
// from the main code and from no segment into the shared range, to rows without a home, to a row
// whose home does not hold its address, and to words whose rows lie at several addresses; for
// every row and for a few rows given out of order, on one thread and on several.
TEST(AppState, OverlaySearchKeepsWhatTheRuleReachesFromEachSite) {
    std::vector<std::uint8_t> image = MakeImage("OVERLAYS", 'E', 0x80000);
    PutWord(image, 8, 0x80000400);
    // Three overlays share RAM at 0x80400000 (the third shorter); "solo" shares it with none.
    const std::vector<tSegment> segments = {{0x1000, 0x80000400, 0x20000, "main"},
                                            {0x30000, 0x80400000, 0x10000, "ovlA"},
                                            {0x40000, 0x80400000, 0x10000, "ovlB"},
                                            {0x50000, 0x80400000, 0x8000, "ovlC"},
                                            {0x60000, 0x80600000, 0x1000, "solo"}};
    const std::string symbols = "MainA = 0x80000400; // segment:main\n"
                                "MainB = 0x80000800; // segment:main\n"
                                "Loose = 0x80001000;\n"
                                "Uncached = 0xA0000800;\n" // MainB's words, another address
                                "EntryA = 0x80400000; // segment:ovlA\n"
                                "EntryB = 0x80400000; // segment:ovlB\n"
                                "EntryFree = 0x80400000;\n"
                                "EntryC = 0x80400000; // segment:ovlC\n"
                                "StepA = 0x80400100; // segment:ovlA\n"
                                "StepB = 0x80400100; // segment:ovlB\n"
                                "Low = 0x00400100;\n" // the Steps' words
                                "TailA = 0x80409000; // segment:ovlA\n"
                                "TailB = 0x80409000; // segment:ovlB\n"
                                "TailC = 0x80409000; // segment:ovlC\n" // past ovlC's end
                                "Solo = 0x80600000; // segment:solo\n";
    const std::uint32_t targets[] = {0x80000400, 0x80000800, 0x80001000, 0x80400000,
                                     0x80400100, 0x80409000, 0x80600000};
    // Calls from the boot code, from each segment and from the default segment's rest.
    std::uint64_t at = 0x400;
    for (const std::uint64_t base :
         {0x400u, 0x2000u, 0x31000u, 0x41000u, 0x51000u, 0x60100u, 0x70000u})
        for (const std::uint32_t t : targets) {
            at = std::max<std::uint64_t>(at, base);
            PutWord(image, at, MakeCallWord(OpcodeJAL, t));
            PutWord(image, at + 8, MakeCallWord(OpcodeJ, t));
            at += 16;
        }
    TTempDir dir;
    const std::string rom = dir.Write("overlays.z64", std::string(image.begin(), image.end()));
    const std::string table = dir.Write("symbol_addrs.txt", symbols);
    for (const unsigned threads : {1u, 4u}) {
        TAppState state;
        state.Scanner.SetThreads(threads);
        TRecordingMessenger messenger;
        state.LoadRom(rom);
        state.GivenSegments = segments;
        state.ReadSymbolFile(table, messenger, tSymbolFormat::Splat);
        ASSERT_EQ(state.SymbolTable.Count(), 15u);
        const TOverlayRule rule = state.OverlayRule();
        const TCrossReference xref = state.CrossReference();
        std::vector<std::size_t> all(state.SymbolTable.Count());
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        const std::vector<std::size_t> some = {12, 3, 7, 0, 9};
        for (const std::vector<std::size_t>& rows : {all, some}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << rows.size() << " rows");
            const tCallMatches found = state.FindCalls(rows);
            // Every word compared with every symbol in order, then the rule applied.
            std::vector<std::tuple<std::uint64_t, std::uint32_t, tCallKind, std::uint32_t>> want;
            for (std::uint64_t o = 0; o + 4 <= image.size(); o += 4) {
                const std::uint32_t word = std::uint32_t{image[o]} << 24 |
                                           std::uint32_t{image[o + 1]} << 16 |
                                           std::uint32_t{image[o + 2]} << 8 | image[o + 3];
                const std::uint32_t site = xref.SiteOf(o).SegmentIndex;
                for (std::uint32_t i = 0; i < state.Symbols.size(); ++i) {
                    const tSymbol& s = state.Symbols[i];
                    if (word != s.JWord && word != s.JALWord)
                        continue;
                    if (rule.Reaches(static_cast<std::uint32_t>(rows[i]), s.Address, site))
                        want.emplace_back(o, i, word == s.JWord ? tCallKind::J : tCallKind::JAL,
                                          rule.Candidates(s.Address, site));
                }
            }
            ASSERT_EQ(found.size(), want.size());
            for (std::size_t m = 0; m < found.size(); ++m) {
                SCOPED_TRACE(m);
                EXPECT_EQ(found[m].Offset(), std::get<0>(want[m]));
                EXPECT_EQ(found[m].Symbol(), std::get<1>(want[m]));
                EXPECT_EQ(found[m].Kind(), std::get<2>(want[m]));
                EXPECT_EQ(state.Candidates.Of(m, found[m].Symbol()), std::get<3>(want[m]));
            }
        }
    }
}

// Calls from the main code into RAM that overlays share become one row for each overlay, more
// rows than the threads are given at a time: every call keeps its rows together, in file order,
// where a thread's share of the rows ends within them too. The search keeps the rule it followed,
// whose callers are those of a rule made again, and a later search without rows keeps none.
TEST(AppState, OverlayCallsManyRowsEachKeepTheirOrderAndTheirRule) {
    constexpr std::uint32_t Calls = 6000; // three rows each: 18,000 rows
    std::vector<std::uint8_t> image = MakeImage("MANYROWS", 'E', 0x80000);
    PutWord(image, 8, 0x80000400);
    const std::vector<tSegment> segments = {{0x1000, 0x80000400, 0x20000, "main"},
                                            {0x30000, 0x80400000, 0x1000, "ovlA"},
                                            {0x40000, 0x80400000, 0x1000, "ovlB"},
                                            {0x50000, 0x80400000, 0x1000, "ovlC"}};
    const std::string symbols = "Main = 0x80000400; // segment:main\n"
                                "EntryA = 0x80400000; // segment:ovlA\n"
                                "EntryB = 0x80400000; // segment:ovlB\n"
                                "EntryC = 0x80400000; // segment:ovlC\n";
    for (std::uint32_t c = 0; c < Calls; ++c)
        PutWord(image, 0x1000 + 8 * c, MakeCallWord(OpcodeJAL, 0x80400000));
    for (const std::uint64_t overlay : {0x30010u, 0x40010u, 0x50010u})
        PutWord(image, overlay, MakeCallWord(OpcodeJ, 0x80400000));
    TTempDir dir;
    const std::string rom = dir.Write("manyrows.z64", std::string(image.begin(), image.end()));
    const std::string table = dir.Write("symbol_addrs.txt", symbols);
    TAppState state;
    state.Scanner.SetThreads(4);
    TRecordingMessenger messenger;
    state.LoadRom(rom);
    state.GivenSegments = segments;
    state.ReadSymbolFile(table, messenger, tSymbolFormat::Splat);
    ASSERT_EQ(state.SymbolTable.Count(), 4u);
    const tCallMatches found = state.FindCalls({0, 1, 2, 3});
    ASSERT_EQ(found.size(), 3u * Calls + 3);
    for (std::uint32_t c = 0; c < Calls; ++c)
        for (std::uint32_t k = 0; k < 3; ++k) {
            const std::size_t m = 3 * c + k;
            ASSERT_EQ(found[m].Offset(), 0x1000u + 8 * c) << m;
            ASSERT_EQ(found[m].Symbol(), 1 + k) << m;
            ASSERT_EQ(state.Candidates.Of(m, found[m].Symbol()), 3u) << m;
        }
    // Each overlay's own call reaches its own entry only.
    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::size_t m = 3 * Calls + k;
        EXPECT_EQ(found[m].Offset(), 0x30010u + 0x10000 * k);
        EXPECT_EQ(found[m].Symbol(), 1 + k);
        EXPECT_EQ(state.Candidates.Of(m, found[m].Symbol()), 1u);
    }
    ASSERT_TRUE(state.SearchRule.has_value());
    const TCrossReference kept = state.CrossReference(&*state.SearchRule);
    const TCrossReference made = state.CrossReference();
    for (const std::uint64_t offset : {0x1000u, 0x1008u, 0x30010u, 0x40010u, 0x50010u}) {
        SCOPED_TRACE(offset);
        const TCrossReference::tSite a = kept.SiteOf(offset), b = made.SiteOf(offset);
        EXPECT_EQ(a.SegmentIndex, b.SegmentIndex);
        ASSERT_EQ(a.Caller.has_value(), b.Caller.has_value());
        ASSERT_TRUE(a.Caller.has_value());
        EXPECT_EQ(a.Caller->Row, b.Caller->Row);
        EXPECT_EQ(a.Caller->Offset, b.Caller->Offset);
    }
    EXPECT_TRUE(state.FindCalls({}).empty());
    EXPECT_FALSE(state.SearchRule.has_value());
}

// A lui and its addiu on either side of a read's boundary, or of the boundary between two threads'
// parts, make one HILO row, as they do anywhere else; a lui whose addiu lies past its window
// makes none.
TEST(AppState, ReferencesCrossTheBoundariesOfTheReads) {
    // The function at 0x80123458, made by lui a0, 0x8012 and addiu a0, a0, 0x3458.
    constexpr std::uint32_t Lui = 0x3C048012;
    constexpr std::uint32_t Addiu = 0x24843458;
    constexpr std::size_t Size = 24 << 20;
    std::vector<std::uint8_t> image = MakeImage("REFS", 'E', Size);
    PutWord(image, 8, 0x80000400);
    std::vector<std::uint64_t> expected; // the addiu's offsets
    // At every read's end: the lui on its last word, the addiu a few words on, in the next.
    for (std::uint64_t at = 61440; at + 64 < Size; at += 61440) {
        const std::uint64_t gap = 4 * (1 + at / 61440 % 63); // 1 to 63 words on
        PutWord(image, at - 4, Lui);
        PutWord(image, at - 4 + gap, Addiu);
        expected.push_back(at - 4 + gap);
    }
    // Past the window: 65 words on.
    PutWord(image, Size - 1024, Lui);
    PutWord(image, Size - 1024 + 4 * 65, Addiu);
    TTempDir dir;
    const std::string rom = dir.Write("refs.z64", std::string(image.begin(), image.end()));
    const std::string cod = dir.Write("refs.cod", "0x80123458,Target\r\n");
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        TAppState state;
        state.Scanner.SetThreads(threads);
        TRecordingMessenger messenger;
        state.LoadRom(rom);
        state.ReadSymbolFile(cod, messenger);
        const tCallMatches& found = state.FindCalls({0}, tUnpacking::None, true);
        std::vector<std::uint64_t> lows;
        for (std::size_t i = 0; i < found.size(); ++i) {
            ASSERT_EQ(found[i].Kind(), tCallKind::HiLo);
            lows.push_back(found[i].Offset());
            // The lui stands on the last word of the read before.
            EXPECT_EQ((found[i].Offset() - 4 * state.HiWords[i] + 4) % 61440, 0u);
        }
        EXPECT_EQ(lows, expected);
    }
}

// Reading a symbol file of any format empties the results and what stands behind them.
TEST(AppState, ReadingASymbolFileOfAnyFormatEmptiesTheResults) {
    for (const char* file : {"sample.cod", "sample.nm", "sample.map", "symbol_addrs.txt"}) {
        SCOPED_TRACE(file);
        TAppState state;
        TRecordingMessenger messenger;
        state.LoadRom(SampleDir() + "/sample.z64");
        state.ReadSymbolFile(SampleDir() + "/sample.cod", messenger);
        state.SearchAll();
        ASSERT_FALSE(state.ResultMatches.empty());
        const std::string path = SampleDir() + "/" + file;
        state.ReadSymbolFile(path, messenger, DetectSymbolFileFormat(path));
        EXPECT_TRUE(state.Results.Empty());
        EXPECT_TRUE(state.ResultMatches.empty());
        EXPECT_TRUE(state.ResultTargets.empty());
    }
}

// A map large enough to be read in parts on the session's threads reads as on one thread: the
// same rows with the same homes, segments and messages.
TEST(AppState, ALargeMapReadsTheSameOnSeveralThreadsAsOnOne) {
    std::string map = "Linker script and memory map\n\n";
    char line[160];
    for (int o = 0; o < 200; ++o) {
        std::snprintf(line, sizeof line,
                      ".ovl_%d\n                0x80400000     0x2000 load address 0x%08x\n", o,
                      0x1000 + 0x2000 * o);
        map += line;
        for (int f = 0; f < 100; ++f) {
            const unsigned at = 0x80400000u + 0x40u * static_cast<unsigned>(f);
            std::snprintf(line, sizeof line,
                          " .text.ovl%d_func_%d\n                0x%08x       0x40 o.o\n"
                          "                0x%08x                ovl%d_func_%d\n",
                          o, f, at, at, o, f);
            map += line;
        }
        map += "                0x8040zz00                bad\n\n";
    }
    ASSERT_GT(map.size(), 2u << 20);
    TTempDir dir;
    const std::string path = dir.Write("large.map", map);
    // The messages with their line numbers.
    class TLineMessages : public TMessenger {
    public:
        std::vector<std::string> Messages;
        void ShowMessage(const std::string& text) override { Messages.push_back(text); }
        void ShowLineMessage(std::uint64_t line, const std::string& text) override {
            Messages.push_back(std::to_string(line) + ": " + text);
        }
    };
    const auto read = [&](unsigned threads, std::vector<std::string>& messages) {
        TAppState state;
        state.Scanner.SetThreads(threads);
        TLineMessages messenger;
        state.ReadSymbolFile(path, messenger, tSymbolFormat::Map);
        messages = messenger.Messages;
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < state.SymbolTable.Count(); ++i) {
            const std::uint32_t tag = state.SymbolTable.Tag(i);
            rows.push_back(state.SymbolTable[i].Caption + " " + state.SymbolTable[i].Detail + " @" +
                           (tag ? state.HomeName(state.SymbolHomes.at(tag - 1)) : ""));
        }
        return std::make_pair(rows, state.SymbolFileSegments);
    };
    std::vector<std::string> oneMessages, severalMessages;
    const auto one = read(1, oneMessages);
    ASSERT_EQ(one.first.size(), 20000u);
    EXPECT_EQ(one.first.front(), "0x80400000 ovl0_func_0 @.ovl_0");
    ASSERT_EQ(one.second.size(), 200u);
    ASSERT_EQ(oneMessages.size(), 200u);
    EXPECT_EQ(oneMessages.back(),
              "60801: Invalid Symbol :                 0x8040zz00                bad");
    EXPECT_EQ(read(6, severalMessages), one);
    EXPECT_EQ(severalMessages, oneMessages);
}

// The writers of callsite64-cli's results and targets, called directly: the bytes that several
// formatting threads write are those of one, and failures on either side reach the caller.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include "cli/CliOutput.h"
#include "cli/Output.h"
#include "search/Workers.h"

namespace {

// A file in memory that a TOutput writes to and the test reads back.
class TMemoryFile {
public:
    TMemoryFile() : fd_(memfd_create("output", 0)) {
        if (fd_ < 0)
            throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
    }
    ~TMemoryFile() { ::close(fd_); }
    int Fd() const { return fd_; }
    std::string Bytes() const {
        std::string bytes(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0)
                throw std::runtime_error("cannot read the output back");
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_;
};

// Threads for one call: tPool(3) where a writer takes a TWorkers.
class tPool {
public:
    explicit tPool(unsigned threads) : workers_(threads) {}
    operator TWorkers&() { return workers_; }

private:
    TWorkers workers_;
};

template <typename tWrite> std::string Written(tWrite&& write) {
    TMemoryFile file;
    {
        TOutput out(file.Fd());
        write(out);
        out.Flush();
    }
    return file.Bytes();
}

// Latin-1 bytes as UTF-8, by ICU's converter.
std::string Latin1ToUtf8(const std::string& bytes) {
    std::string out;
    icu::UnicodeString(bytes.data(), static_cast<std::int32_t>(bytes.size()), "ISO-8859-1")
        .toUTF8String(out);
    return out;
}

// Names that every format quotes or escapes in its own way, then plain ones.
std::vector<std::string> Names(std::size_t count) {
    std::vector<std::string> names = {"with,comma",
                                      "with \"quotes\"",
                                      "back\\slash",
                                      "tab\there",
                                      "line\nend",
                                      "cr\rlf\r\n",
                                      "del\x7F",
                                      "bell\x07",
                                      "Gr\xFC\xDF"
                                      "e",
                                      "\xFF\xA0\x80",
                                      "",
                                      "a,\"b\"\n"};
    std::string every; // each byte once, NUL included
    for (int b = 0; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    names.push_back(every);
    for (std::size_t i = names.size(); i < count; ++i)
        names.push_back("func_" + std::to_string(i) + std::string(i % 23, 'x'));
    return names;
}

// A search's results built by hand, with rows of every kind: in the plain bytes or in blocks,
// with and without an address and a caller, offsets past 32 bits, in an order that jumps about.
struct tSearchFixture {
    tStatusValues Status{"game,\"1\".z64", "NAME\x01\xE9", "E", "64 MiB", "N64"};
    TSortedRowList Table;
    std::vector<tSymbol> Symbols;
    tCallMatches Matches;
    tResultOrder Order;
    std::vector<tBlock> Blocks;
    tInnerPlaces Places;
    std::optional<TCrossReference> CrossReference;

    tSearchFixture(std::size_t rows, bool withBlocks) {
        const std::vector<std::string> names = Names(400);
        for (std::size_t i = 0; i < names.size(); ++i) {
            char caption[16];
            std::snprintf(caption, sizeof caption, "0x%08X",
                          static_cast<unsigned>(0x80000400 + 0x100 * i));
            Table.Add(caption, names[i]);
        }
        for (std::size_t i = 0; i < Table.Count(); ++i)
            Symbols.push_back(MakeSymbol(Table[i]));
        // Code at 0x1000 and past 4 GiB; the header and the rest of the file have no addresses.
        const TSegmentMap segments(
            {{0x1000, 0x80000400, 0x100000}, {std::uint64_t{0x123400000}, 0x80000400, 0x40000}},
            {});
        std::vector<std::optional<tSegment>> blockSegments;
        if (withBlocks) {
            Blocks = {{0x2000, tContainer::Yaz0, 0x100, 0x20000},
                      {0x3000, tContainer::Yay0, 0x100, 0x20000},
                      {0x4000, tContainer::MIO0, 0x100, 0x20000}};
            // The first and the last map their unpacked bytes, the middle one does not.
            blockSegments = {tSegment{0x2000, 0x80000400, 0x10000}, std::nullopt,
                             tSegment{0x4000, 0x80008000, 0x20000}};
        }
        CrossReference.emplace(Table, segments, blockSegments);

        std::mt19937_64 random(64);
        for (std::size_t i = 0; i < rows; ++i) {
            // Every symbol has a row, the first ones in table order.
            const auto symbol =
                static_cast<std::uint32_t>(i < Symbols.size() ? i : random() % Symbols.size());
            const tCallKind kind = random() % 3 == 0 ? tCallKind::J : tCallKind::JAL;
            std::uint64_t offset;
            switch (random() % 5) {
            case 0: // the header and the boot code
                offset = 4 * (random() % 0x400);
                break;
            case 1: // past 4 GiB, in its segment or not
                offset = std::uint64_t{0x123400000} + 4 * (random() % 0x20000);
                break;
            default:
                offset = 0x1000 + 4 * (random() % 0x40000);
            }
            tInnerPlace place;
            if (withBlocks && random() % 4 == 0) {
                place.Block = static_cast<std::uint32_t>(random() % Blocks.size());
                offset = Blocks[place.Block].Offset;
                place.Offset = static_cast<std::uint32_t>(4 * (random() % 0x8000));
            }
            Matches.push_back(tCallMatch(offset, symbol, kind));
            if (withBlocks)
                Places.push_back(place);
        }
        Order = ResultOrder(Symbols, Matches, tTieOrder::ScanOrder);
    }

    tCandidates Candidates;
    tResultSource Source() const {
        return {Symbols, Matches, Order,      Table,   *CrossReference,
                Blocks,  Places,  Candidates, nullptr, {&Status, FormatN64}};
    }
};

const tResultFormat AllFormats[] = {tResultFormat::Text, tResultFormat::Wide, tResultFormat::Csv,
                                    tResultFormat::Json, tResultFormat::Jsonl};

TEST(CliOutput, ResultsAreTheSameBytesOnOneThreadAndOnSeveral) {
    for (const bool withBlocks : {false, true}) {
        const tSearchFixture fixture(120000, withBlocks);
        for (const tResultFormat format : AllFormats) {
            SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format)
                                            << (withBlocks ? ", blocks" : ""));
            const std::string one = Written(
                [&](TOutput& out) { WriteResults(out, format, fixture.Source(), tPool(1)); });
            // Many pieces: the text is the shortest.
            ASSERT_GT(one.size(), std::size_t{3} << 20);
            for (const unsigned threads : {2u, 3u, 8u})
                EXPECT_TRUE(one == Written([&](TOutput& out) {
                                WriteResults(out, format, fixture.Source(), tPool(threads));
                            }))
                    << threads << " threads";
        }
    }
}

TEST(CliOutput, ResultRowsHoldWhatTheSourceSays) {
    const tSearchFixture fixture(5000, true);
    const std::string json = Written(
        [&](TOutput& out) { WriteResults(out, tResultFormat::Json, fixture.Source(), tPool(4)); });
    const nlohmann::json doc = nlohmann::json::parse(json);
    ASSERT_EQ(doc["results"].size(), fixture.Order.size());
    EXPECT_EQ(doc["image"]["name"], Latin1ToUtf8(fixture.Status.Name));
    std::size_t inBlocks = 0, withCallers = 0, past32Bits = 0;
    for (std::size_t k = 0; k < fixture.Order.size(); ++k) {
        const tCallMatch m = fixture.Matches[fixture.Order[k]];
        const tInnerPlace place = fixture.Places[fixture.Order[k]];
        const nlohmann::json& row = doc["results"][k];
        ASSERT_EQ(row["function"], Latin1ToUtf8(fixture.Symbols[m.Symbol()].Name)) << k;
        ASSERT_EQ(row["offset_value"], m.Offset()) << k;
        ASSERT_EQ(row["kind"], m.Kind() == tCallKind::J ? "J" : "JAL") << k;
        const TCrossReference::tSite site =
            place.Block == tWordRun::NoBlock
                ? fixture.CrossReference->SiteOf(m.Offset())
                : fixture.CrossReference->SiteInBlock(place.Block, place.Offset);
        ASSERT_EQ(row["address_value"].is_null(), !site.Address) << k;
        if (site.Caller) {
            ASSERT_EQ(row["caller"], Latin1ToUtf8(CallerText(fixture.Table[site.Caller->Row].Detail,
                                                             site.Caller->Offset)))
                << k;
            ++withCallers;
        } else {
            ASSERT_TRUE(row["caller"].is_null()) << k;
        }
        if (place.Block != tWordRun::NoBlock) {
            ASSERT_EQ(row["inner_offset_value"], place.Offset) << k;
            ++inBlocks;
        }
        past32Bits += m.Offset() >> 32 != 0;
    }
    // The fixture has rows of every kind.
    EXPECT_GT(inBlocks, 0u);
    EXPECT_GT(withCallers, 0u);
    EXPECT_GT(past32Bits, 0u);
    EXPECT_LT(withCallers, fixture.Order.size());
}

TEST(CliOutput, JsonStringsAreThoseOfNlohmannJson) {
    // Every byte, in names and in callers' names, written as nlohmann::json writes its UTF-8.
    const tSearchFixture fixture(2000, false);
    const std::string json = Written(
        [&](TOutput& out) { WriteResults(out, tResultFormat::Json, fixture.Source(), tPool(3)); });
    for (const tSymbol& symbol : fixture.Symbols) {
        const std::string dumped = nlohmann::json(Latin1ToUtf8(symbol.Name)).dump();
        EXPECT_NE(json.find("\"function\": " + dumped + ",\n"), std::string::npos) << dumped;
    }
}

TEST(CliOutput, TargetsAreTheSameBytesOnOneThreadAndOnSeveral) {
    const std::vector<std::string> names = Names(1000);
    std::vector<tCallTarget> targets;
    std::vector<const std::string*> named;
    std::mt19937 random(8);
    for (std::uint32_t i = 0; i < 300000; ++i) {
        targets.push_back({0x80000000 + 4 * i, static_cast<std::uint32_t>(random() % 5000),
                           static_cast<std::uint32_t>(random() % 3)});
        named.push_back(i % 7 == 0 ? &names[(i / 7) % names.size()] : nullptr);
    }
    for (const tResultFormat format :
         {tResultFormat::Text, tResultFormat::Csv, tResultFormat::Json}) {
        SCOPED_TRACE(static_cast<int>(format));
        const std::string one =
            Written([&](TOutput& out) { WriteTargets(out, format, targets, named, tPool(1)); });
        ASSERT_GT(one.size(), std::size_t{4} << 20);
        for (const unsigned threads : {2u, 8u})
            EXPECT_TRUE(one == Written([&](TOutput& out) {
                            WriteTargets(out, format, targets, named, tPool(threads));
                        }))
                << threads << " threads";
    }
    // The names as the text of a table row, the JSON as a parser reads it.
    const nlohmann::json doc = nlohmann::json::parse(Written(
        [&](TOutput& out) { WriteTargets(out, tResultFormat::Json, targets, named, tPool(4)); }));
    ASSERT_EQ(doc["targets"].size(), targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const nlohmann::json& row = doc["targets"][k];
        ASSERT_EQ(row["target_value"], targets[k].Target) << k;
        if (named[k]) {
            ASSERT_EQ(row["function"], Latin1ToUtf8(*named[k])) << k;
        } else {
            ASSERT_TRUE(row["function"].is_null()) << k;
        }
    }
}

TEST(CliOutput, FewOrNoRowsOnManyThreads) {
    for (const std::size_t rows : {0, 1, 65}) {
        const tSearchFixture fixture(rows, true);
        for (const tResultFormat format : AllFormats) {
            const std::string one = Written(
                [&](TOutput& out) { WriteResults(out, format, fixture.Source(), tPool(1)); });
            EXPECT_EQ(one, Written([&](TOutput& out) {
                          WriteResults(out, format, fixture.Source(), tPool(8));
                      }));
        }
    }
    const std::vector<tCallTarget> none;
    EXPECT_EQ(
        Written([&](TOutput& out) { WriteTargets(out, tResultFormat::Json, none, {}, tPool(8)); }),
        "{\n  \"image\": null,\n  \"targets\": []\n}\n");
}

TEST(CliOutput, AFailedWriteIsThrownOnTheCallingThread) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const tSearchFixture fixture(50000, false);
    for (const unsigned threads : {1u, 4u}) {
        TOutput out(full);
        try {
            WriteResults(out, tResultFormat::Json, fixture.Source(), tPool(threads));
            out.Flush();
            ADD_FAILURE() << "no failure on " << threads << " threads";
        } catch (const TOutputError& e) {
            EXPECT_STREQ(e.what(), "cannot write the output: No space left on device");
        }
    }
    ::close(full);
}

// Pieces that tell their place, some far longer than others, some late.
void NumberedPiece(std::size_t index, TPiece& piece, unsigned = 0) {
    if (index % 5 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::string text =
        "<" + std::to_string(index) + ":" + std::string(index % 97 * 1000, '.') + ">";
    piece.Append(text);
}

// Pieces [0, count) one after another.
std::string NumberedPieces(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        TPiece piece;
        NumberedPiece(i, piece);
        text.append(piece.View());
    }
    return text;
}

// In order however many threads format them, written one at a time or several in one write.
TEST(CliOutput, PiecesAreWrittenInOrder) {
    const std::string expected = NumberedPieces(300);
    for (const std::size_t atOnce : {std::size_t{1}, std::size_t{4}}) {
        for (const unsigned threads : {1u, 2u, 8u, 40u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(atOnce) +
                         " at once");
            // A worker's number is its own while it formats a piece: its scratch memory is.
            std::vector<std::atomic<bool>> busy(threads);
            std::atomic<bool> shared{false};
            EXPECT_TRUE(expected == Written([&](TOutput& out) {
                            WritePieces(
                                out, 300, tPool(threads),
                                [&](std::size_t index, TPiece& piece, unsigned worker) {
                                    ASSERT_LT(worker, threads);
                                    if (busy[worker].exchange(true))
                                        shared = true;
                                    NumberedPiece(index, piece);
                                    busy[worker] = false;
                                },
                                0, 0, atOnce);
                        }));
            EXPECT_FALSE(shared);
        }
    }
}

// An output that fails is cut back out of a file only where nothing else has written to it since
// it began: a file that processes share (xargs -P into one redirection) keeps the others' rows,
// whether the failed output wrote nothing or some of its own before them.
TEST(CliOutput, AFailedOutputCutsBackOnlyItsOwnBytes) {
    const std::string before(1000, '#');
    struct tCase {
        const char* Name;
        const char* Mine;  // written by the output that fails, before the other's
        const char* Other; // committed by another output of the same file meanwhile
        std::string Kept;
    };
    const tCase cases[] = {
        {"alone", "mine\n", nullptr, before},
        {"alone, nothing written", "", nullptr, before},
        {"another's rows after it began", "", "other\n", before + "other\n"},
        {"its own rows, then another's", "mine\n", "other\n", before + "mine\nother\n"},
    };
    for (const tCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryFile file;
        ASSERT_EQ(::write(file.Fd(), before.data(), before.size()), 1000);
        TOutput failing(file.Fd(), 4096, tOutputRule::WholeOrNothing);
        failing << c.Mine;
        failing.Flush();
        if (c.Other) {
            TOutput other(file.Fd(), 4096, tOutputRule::WholeOrNothing);
            other << c.Other;
            other.Commit();
        }
        failing.Abandon();
        EXPECT_EQ(file.Bytes(), c.Kept);
    }
}

TEST(CliOutput, AFailureOfAFormattingThreadIsThrownOnTheCallingThread) {
    // What was written before it is the pieces before the failed one, in order.
    const std::string before = NumberedPieces(137);
    for (const unsigned threads : {1u, 3u, 8u}) {
        TMemoryFile file;
        TOutput out(file.Fd());
        try {
            WritePieces(out, 1000, tPool(threads), [](std::size_t index, TPiece& piece, unsigned) {
                if (index == 137)
                    throw std::length_error("piece 137");
                NumberedPiece(index, piece);
            });
            ADD_FAILURE() << "no failure on " << threads << " threads";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "piece 137");
        }
        out.Flush();
        const std::string bytes = file.Bytes();
        EXPECT_TRUE(before.compare(0, bytes.size(), bytes) == 0) << threads;
        if (threads == 1) {
            EXPECT_EQ(bytes, before);
        }
    }
}

} // namespace

namespace {

// The targets written from their buckets, named and kept as they are written, are the list of
// the targets kept, with their names, written by WriteTargets.
TEST(CliOutput, TargetsFromTheirBucketsAreTheListOfTheKeptTargets) {
    const std::vector<std::string> names = Names(3000);
    // Targets over the whole address space (every bucket), called by up to five words each.
    std::mt19937 random(11);
    std::map<std::uint32_t, tCallTarget> counted;
    std::vector<std::vector<std::uint32_t>> parts(7);
    for (std::uint32_t i = 0; i < 200000; ++i) {
        const std::uint32_t target = (random() & ~3u) % 0xF0000000u;
        const bool jal = random() % 3 != 0;
        parts[random() % parts.size()].push_back(target | (jal ? 1 : 0));
        tCallTarget& t = counted[target];
        t.Target = target;
        ++(jal ? t.Jal : t.J);
    }
    // A table naming one in five, and one address named twice: its first row names it.
    TSortedRowList table;
    std::vector<tRow> rows;
    std::size_t k = 0;
    for (const auto& [target, t] : counted) {
        if (k++ % 5 != 0)
            continue;
        char caption[16];
        std::snprintf(caption, sizeof caption, "0x%08X", target);
        rows.push_back({caption, names[k % names.size()]});
        if (k % 1001 == 1)
            rows.push_back({caption, "second"});
    }
    for (const tRow& row : rows)
        table.Stage(table.StageCaption(row.Caption), row.Detail);
    table.Commit();
    const TCallerIndex index(table);

    TWorkers workers(4);
    for (const auto& [minCalls, unnamed] : std::vector<std::pair<std::uint64_t, bool>>{
             {0, false}, {3, false}, {0, true}, {2, true}, {1000, false}}) {
        std::vector<tCallTarget> kept;
        std::vector<const std::string*> keptNames;
        std::size_t cursor = 0;
        for (const auto& [target, t] : counted) {
            const auto row = index.RowAt(target, cursor);
            if (std::uint64_t{t.Jal} + t.J < minCalls || (unnamed && row))
                continue;
            kept.push_back(t);
            keptNames.push_back(row ? &table[*row].Detail : nullptr);
        }
        for (const tResultFormat format :
             {tResultFormat::Text, tResultFormat::Csv, tResultFormat::Json, tResultFormat::Jsonl}) {
            SCOPED_TRACE(std::to_string(minCalls) + (unnamed ? " unnamed " : " ") +
                         std::to_string(static_cast<int>(format)));
            const std::string expected = Written(
                [&](TOutput& out) { WriteTargets(out, format, kept, keptNames, tPool(1)); });
            for (const unsigned threads : {1u, 8u}) {
                tTargetKeyRuns runs;
                std::vector<std::uint32_t> scratch;
                for (std::vector<std::uint32_t> part : parts)
                    runs.Add(std::move(part), scratch);
                const TTargetBuckets buckets(std::move(runs));
                EXPECT_TRUE(expected == Written([&](TOutput& out) {
                                WriteTargets(out, format, buckets,
                                             {index, table, minCalls, unnamed, {}, {}},
                                             tPool(threads));
                            }))
                    << threads << " threads";
            }
        }
    }
}

} // namespace

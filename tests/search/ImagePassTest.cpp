// The pass over an image on several threads: the same blocks, matches and targets as one reading
// of the file in order, whatever the number of threads, and the workers it runs on, with the
// handing of things made ahead to one thread in order.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/AppState.h"
#include "io/InputFile.h"
#include "reference/Packers.h"
#include "reference/ReferenceScan.h"
#include "search/ImagePass.h"
#include "search/Workers.h"
#include "support/ReadingInOrder.h"
#include "support/TestSupport.h"

namespace {

using tBytes = std::vector<std::uint8_t>;
using ::testing::ThrowsMessage;

std::uint32_t Be32(const tBytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void PutBe32(tBytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A MIO0 block of `data` whose packed bytes hold `hidden` between its mask words and its link
// table, where its streams never read: a block inside another block's packed bytes.
tBytes MIO0Hiding(const tBytes& data, tBytes hidden) {
    const tBytes packed = PackMIO0(data);
    const std::uint32_t links = Be32(packed, 8), bytes = Be32(packed, 12);
    hidden.resize((hidden.size() + 3) & ~std::size_t{3});
    tBytes out(packed.begin(), packed.begin() + links);
    PutBe32(out, 8, links + static_cast<std::uint32_t>(hidden.size()));
    PutBe32(out, 12, bytes + static_cast<std::uint32_t>(hidden.size()));
    out.insert(out.end(), hidden.begin(), hidden.end());
    out.insert(out.end(), packed.begin() + links, packed.end());
    return out;
}

struct tImage {
    tBytes Bytes;
    void Plain(const tBytes& data) { Bytes.insert(Bytes.end(), data.begin(), data.end()); }
    void Packed(const tBytes& packed) {
        Plain(packed);
        Bytes.resize((Bytes.size() + 3) & ~std::size_t{3});
    }
    // Plain code up to `offset` (a multiple of 4).
    void PlainTo(std::size_t offset, std::uint32_t seed) {
        Plain(MipsLikeCode(offset - Bytes.size(), seed));
    }
};

// Four MiB and more: pieces of every thread count, blocks across the pieces' bounds, blocks back
// to back, a block hidden in another's packed bytes, a magic that begins no block, and a block
// that ends the image.
tBytes ImageOfManyParts() {
    tImage image;
    image.Plain(MakeImage("PASS", 'E', 0x1000));
    image.PlainTo(0x20000, 1);
    image.Packed(PackYaz0(MipsLikeCode(300000, 2)));
    image.Packed(PackYay0(MipsLikeCode(5000, 3)));
    // Across the first bound between pieces of plain words (16 scan blocks: 983,040 bytes).
    image.PlainTo(983040 - 0x800, 4);
    image.Packed(PackMIO0(MipsLikeCode(700000, 5)));
    image.PlainTo(0x200000, 6);
    image.Packed(MIO0Hiding(MipsLikeCode(100000, 7), PackYaz0(MipsLikeCode(20000, 8))));
    tBytes damaged = PackYaz0(MipsLikeCode(4000, 9));
    PutBe32(damaged, 4, 5000); // declares more than its stream gives
    image.Packed(damaged);
    image.PlainTo(0x3F0000, 10);
    image.Packed(PackYaz0(MipsLikeCode(1500000, 11)));
    image.PlainTo(image.Bytes.size() + 40000, 12);
    image.Packed(PackMIO0(MipsLikeCode(60000, 13)));
    return image.Bytes;
}

std::string OffsetText(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", address);
    return text;
}

// The reading in file order that the pass must give: each run of ForEachUnpackedWordRun through
// the reference loop, a block's matches at its offset with their places.
void MatchesInOrder(const tRomInfo& rom, const std::vector<tSymbol>& symbols, tCallMatches& matches,
                    std::vector<tInnerPlace>& places, std::vector<tBlock>& blocks) {
    ForEachUnpackedWordRun(rom, blocks, [&](const tWordRun& run) {
        for (const tCallMatch m : ReferenceScan(run.Words, 4 * run.Count, FormatN64, symbols)) {
            if (run.Block == tWordRun::NoBlock) {
                matches.push_back({run.Base + m.Offset(), m.Symbol(), m.Kind()});
                places.push_back({});
            } else {
                matches.push_back({blocks[run.Block].Offset, m.Symbol(), m.Kind()});
                places.push_back({run.Block, static_cast<std::uint32_t>(m.Offset())});
            }
        }
    });
}

// Some 400 of the targets that the image's J and JAL words call.
std::set<std::uint32_t> SomeCalledAddresses(const tBytes& bytes) {
    std::set<std::uint32_t> called, addresses;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const std::uint32_t w = Be32(bytes, at);
        if (w >> 26 == 2 || w >> 26 == 3)
            called.insert(0x80000000 | (w & 0x03FFFFFF) << 2);
    }
    std::size_t k = 0;
    for (const std::uint32_t a : called)
        if (k++ % (called.size() / 400 + 1) == 0)
            addresses.insert(a);
    return addresses;
}

TEST(ImagePass, EveryNumberOfThreadsGivesTheReadingInFileOrder) {
    const tBytes bytes = ImageOfManyParts();
    ASSERT_GT(bytes.size(), 4u << 20);
    TTempDir dir;
    const std::string path = dir.Write("pass.z64", InFormat(bytes, FormatV64));

    TAppState reference;
    reference.LoadRom(path);
    const std::set<std::uint32_t> addresses = SomeCalledAddresses(bytes);
    for (const std::uint32_t a : addresses)
        reference.AddSymbol(OffsetText(a), "F" + std::to_string(a));
    std::vector<std::size_t> rows(reference.SymbolTable.Count());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = i;
    reference.FindCalls(rows, tUnpacking::Blocks); // the symbols of the search
    tCallMatches expected;
    std::vector<tInnerPlace> places;
    std::vector<tBlock> blocks;
    MatchesInOrder(reference.RomInfo, reference.Symbols, expected, places, blocks);
    ASSERT_EQ(blocks.size(), 6u); // the hidden and the damaged one are not blocks
    ASSERT_GT(expected.size(), 1000u);
    ASSERT_GT(std::count_if(places.begin(), places.end(),
                            [](const tInnerPlace& p) { return p.Block != tWordRun::NoBlock; }),
              500);
    const tCallTargets targets = reference.FindCallTargets(tUnpacking::Blocks);
    const tCallTargets storedTargets = reference.FindCallTargets(tUnpacking::None);
    ASSERT_GT(targets.size(), 500u);

    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        TAppState state;
        state.Scanner.SetThreads(threads);
        state.LoadRom(path);
        for (const std::uint32_t a : addresses)
            state.AddSymbol(OffsetText(a), "F" + std::to_string(a));
        EXPECT_EQ(state.FindCalls(rows, tUnpacking::Blocks), expected);
        EXPECT_EQ(state.Blocks, blocks);
        ASSERT_EQ(state.Places.size(), places.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
            ASSERT_EQ(state.Places[i].Block, places[i].Block) << i;
            ASSERT_EQ(state.Places[i].Offset, places[i].Offset) << i;
        }
        const tBytes stored = InFormat(bytes, FormatV64);
        EXPECT_EQ(state.FindCalls(rows, tUnpacking::None),
                  ReferenceScan(stored.data(), stored.size(), FormatV64, state.Symbols));
        EXPECT_EQ(state.FindCallTargets(tUnpacking::Blocks), targets);
        EXPECT_EQ(state.FindCallTargets(tUnpacking::None), storedTargets);
    }
}

// A sparse file's holes are not read but read as the zeros they hold: every search of a file
// with holes (between blocks, across a block, at scan blocks' bounds and not, to near its end)
// gives what the same bytes written out in full give, on one thread or several.
TEST(ImagePass, TheHolesOfASparseFileAreTheZerosTheyHold) {
    tBytes bytes = ImageOfManyParts();
    const std::size_t end = bytes.size();
    bytes.resize(end + (3 << 20));
    const tBytes tail = MipsLikeCode(20000, 14);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    // The data kept, the rest zeros: the holes lie between, in the file system's blocks of 4 KiB.
    const std::vector<std::pair<std::size_t, std::size_t>> data = {
        {0, 0x10000},         // the header and the first code
        {0x30000, 0xC0000},   // a Yaz0 block (from 0x20000) cut short by the hole before
        {0x1FD000, 0x3F5000}, // code and blocks after a hole ending 4 KiB before a scan block's end
        {0x400000, end + 4096}, // the last blocks, then 3 MiB of hole
        {end + (3 << 20), bytes.size()}};
    tBytes dense(bytes.size());
    for (const auto& [from, to] : data)
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  bytes.begin() + static_cast<std::ptrdiff_t>(to),
                  dense.begin() + static_cast<std::ptrdiff_t>(from));
    TTempDir dir;
    // As stored in big-endian (.z64) order and in V64 order, whose words the pass swaps: zeros
    // are zeros in either.
    for (const tFormat order : {FormatN64, FormatV64}) {
        const std::string suffix = order == FormatN64 ? ".z64" : ".v64";
        SCOPED_TRACE(suffix);
        const tBytes stored = order == FormatN64 ? dense : InFormat(dense, order);
        const std::string densePath = dir.Write("dense" + suffix, stored);
        const std::string sparsePath = dir.File("sparse" + suffix);
        {
            const int fd = ::open(sparsePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            for (const auto& [from, to] : data)
                ASSERT_EQ(::pwrite(fd, stored.data() + from, to - from, static_cast<off_t>(from)),
                          static_cast<ssize_t>(to - from));
            ASSERT_EQ(::close(fd), 0);
        }
        ASSERT_EQ(ReadFileBytes(sparsePath), ReadFileBytes(densePath));
        TInputFile probe(sparsePath);
        if (probe.Holes(ScanBlockSize).size() < 3)
            GTEST_SKIP() << "the file system does not tell the holes of a sparse file";

        const auto searchOf = [&](const std::string& path, unsigned threads) {
            auto state = std::make_unique<TAppState>();
            state->Scanner.SetThreads(threads);
            state->LoadRom(path);
            for (const std::uint32_t a : SomeCalledAddresses(dense))
                state->AddSymbol(OffsetText(a), "F" + std::to_string(a));
            return state;
        };
        const auto expected = searchOf(densePath, 1);
        ASSERT_EQ(expected->RomInfo.Format, order);
        std::vector<std::size_t> rows(expected->SymbolTable.Count());
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = i;
        const tCallMatches unpacked = expected->FindCalls(rows, tUnpacking::Blocks);
        const std::vector<tBlock> blocks = expected->Blocks;
        ASSERT_GE(blocks.size(), 3u);
        const tCallMatches plain = expected->FindCalls(rows, tUnpacking::None);
        const tCallMatches withRefs = expected->FindCalls(rows, tUnpacking::Blocks, true);
        ASSERT_GT(plain.size(), 500u);
        const tCallTargets targets = expected->FindCallTargets(tUnpacking::Blocks);

        for (const unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            const auto state = searchOf(sparsePath, threads);
            EXPECT_EQ(state->FindCalls(rows, tUnpacking::None), plain);
            EXPECT_EQ(state->FindCalls(rows, tUnpacking::Blocks), unpacked);
            EXPECT_EQ(state->Blocks, blocks);
            EXPECT_EQ(state->FindCalls(rows, tUnpacking::Blocks, true), withRefs);
            EXPECT_EQ(state->FindCallTargets(tUnpacking::Blocks), targets);
        }
    }
}

// A block hidden in another's packed bytes is checked, never unpacked nor visited: the visits
// of blocks are those of the blocks taken, each once, on any number of threads.
TEST(ImagePass, OnlyTheBlocksTakenAreVisited) {
    TTempDir dir;
    tRomInfo rom;
    const tBytes bytes = ImageOfManyParts();
    rom.FileName = dir.Write("pass.z64", bytes);
    rom.Size = static_cast<std::int64_t>(bytes.size());
    rom.Format = FormatN64;
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        TWorkers workers(threads);
        std::mutex mutex;
        std::multiset<std::uint64_t> visited; // the offsets of the blocks visited, once a block
        tPassLayout layout;
        PassOverImage(
            rom, {true, tWordOrder::BigEndian}, workers,
            [&](std::size_t, const tWordRun& run, const tBlock* block, unsigned) {
                if (!block)
                    return;
                const std::lock_guard lock(mutex);
                visited.insert(block->Offset);
                // A block's one run is all of its unpacked bytes.
                EXPECT_EQ(4 * run.Count, block->UnpackedSize & ~3u);
            },
            [](const std::vector<tBlock>&) {}, layout);
        ASSERT_EQ(layout.Blocks.size(), 6u);
        std::multiset<std::uint64_t> taken;
        for (const tBlock& b : layout.Blocks)
            taken.insert(b.Offset);
        EXPECT_EQ(visited, taken);
        EXPECT_EQ(FindImageBlocks(rom, workers), layout.Blocks);
    }
}

// Blocks visited as they are found: every block that unpacks is visited once, the one hidden in
// another's packed bytes too, but under a slot of no part, so that the results by part are those
// of the pass that checks the blocks first.
TEST(ImagePass, BlocksVisitedAsFoundGiveTheSameResultsByPart) {
    TTempDir dir;
    tRomInfo rom;
    const tBytes bytes = ImageOfManyParts();
    rom.FileName = dir.Write("pass.v64", InFormat(bytes, FormatV64));
    rom.Size = static_cast<std::int64_t>(bytes.size());
    rom.Format = FormatV64;
    // Each part's runs: base, words and a sum of the words.
    using tRuns = std::vector<std::array<std::uint64_t, 3>>;
    const auto pass = [&](TWorkers& workers, bool asFound, std::multiset<std::uint64_t>& visited,
                          tPassLayout& layout) {
        TPartResults<tRuns> results(workers.Count());
        std::mutex mutex;
        bool taken = false;
        tPassOptions options{.Unpack = true};
        options.VisitBlocksAsFound = asFound;
        // Each part is told once its thread has visited all of it: the part a thread visits
        // last, told before the thread visits any other.
        std::vector<std::optional<std::size_t>> visiting(workers.Count());
        std::set<std::size_t> told;
        options.PartVisited = [&](unsigned w) {
            const std::lock_guard lock(mutex);
            if (visiting[w]) {
                EXPECT_TRUE(told.insert(*std::exchange(visiting[w], std::nullopt)).second);
            }
        };
        PassOverImage(
            rom, options, workers,
            [&](std::size_t slot, const tWordRun& run, const tBlock* block, unsigned w) {
                std::uint64_t sum = 0;
                for (std::size_t i = 0; i < 4 * run.Count; ++i)
                    sum = sum * 31 + run.Words[i];
                results.Of(slot, w).push_back({run.Base, run.Count, sum});
                const std::lock_guard lock(mutex);
                EXPECT_FALSE(told.contains(slot)) << "a part visited after it was told";
                if (!block || !asFound)
                    visiting[w] = slot;
                if (asFound)
                    EXPECT_EQ(taken, !block) << "blocks before the blocks are told, plain after";
                else
                    EXPECT_TRUE(taken);
                if (block)
                    visited.insert(block->Offset);
            },
            [&](const std::vector<tBlock>&) { taken = true; }, layout);
        // Every part that the threads shared out, and no block visited as found.
        for (const tImagePart& part : layout.Parts)
            EXPECT_EQ(told.contains(part.Slot), !asFound || part.Block == tWordRun::NoBlock);
        EXPECT_EQ(told.size(),
                  static_cast<std::size_t>(std::count_if(
                      layout.Parts.begin(), layout.Parts.end(), [&](const tImagePart& p) {
                          return !asFound || p.Block == tWordRun::NoBlock;
                      })));
        std::vector<tRuns> ordered;
        results.InOrder(layout, [&](const tImagePart&, tRuns& runs) { ordered.push_back(runs); });
        return ordered;
    };
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        TWorkers workers(threads);
        std::multiset<std::uint64_t> checkedFirst, asFound;
        tPassLayout expected, layout;
        const std::vector<tRuns> runs = pass(workers, false, checkedFirst, expected);
        EXPECT_EQ(pass(workers, true, asFound, layout), runs);
        EXPECT_EQ(layout.Blocks, expected.Blocks);
        ASSERT_EQ(layout.Parts.size(), expected.Parts.size());
        for (std::size_t p = 0; p < layout.Parts.size(); ++p)
            EXPECT_EQ(layout.Parts[p].Slot, expected.Parts[p].Slot);
        // The six blocks taken, and the one hidden in the fourth.
        ASSERT_EQ(asFound.size(), 7u);
        for (const std::uint64_t offset : checkedFirst)
            asFound.erase(asFound.find(offset));
        const tBlock& hiding = layout.Blocks[3];
        ASSERT_EQ(asFound.size(), 1u);
        EXPECT_GT(*asFound.begin(), hiding.Offset);
        EXPECT_LT(*asFound.begin(), hiding.Offset + hiding.PackedSize);
    }
}

TEST(ImagePass, AFailingVisitEndsThePassWithThePartsBeforeIt) {
    TTempDir dir;
    tRomInfo rom;
    rom.FileName = dir.Write("plain.bin", MipsLikeCode(5 << 20, 1));
    rom.Size = 5 << 20;
    rom.Format = FormatNone;
    TWorkers workers(4);
    tPassLayout layout;
    std::atomic<std::size_t> visits = 0;
    const auto pass = [&](std::size_t failAt) {
        PassOverImage(
            rom, {false, tWordOrder::Stored}, workers,
            [&](std::size_t slot, const tWordRun& run, const tBlock*, unsigned) {
                ++visits;
                if (run.Base >= failAt)
                    throw std::runtime_error("visit failed at slot " + std::to_string(slot));
            },
            [](const std::vector<tBlock>&) {}, layout);
    };
    pass(~std::uint64_t{0});
    ASSERT_EQ(layout.Parts.size(), 6u); // pieces of 983,040 bytes
    EXPECT_EQ(layout.Parts.back().Offset + layout.Parts.back().Size, std::uint64_t{5} << 20);

    // A failure in the third piece (its slot is its offset): the two before it and that one.
    EXPECT_THAT([&] { pass(2 * 983040 + 4 * 61440); },
                ThrowsMessage<std::runtime_error>("visit failed at slot 1966080"));
    ASSERT_EQ(layout.Parts.size(), 3u);
    EXPECT_EQ(layout.Parts[2].Offset, 2u * 983040);
}

TEST(Workers, TheLowestFailureIsThrownAndTheWorkersServeAgain) {
    TWorkers workers(4);
    std::vector<std::atomic<int>> ran(1000);
    EXPECT_THAT(
        [&] {
            workers.Run(ran.size(), [&](std::size_t item, unsigned worker) {
                ASSERT_LT(worker, 4u);
                ++ran[item];
                if (item == 10 || item == 11 || item == 500)
                    throw std::runtime_error("item " + std::to_string(item));
            });
        },
        ThrowsMessage<std::runtime_error>("item 10"));
    EXPECT_EQ(workers.FailedItem(), 10u);
    for (std::size_t i = 0; i < ran.size(); ++i)
        EXPECT_EQ(ran[i], i < 10 ? 1 : ran[i] & 1) << i; // the lower ones all, none twice

    // Jobs of every size one after another, as a pass runs them: each item once, every time;
    // now and then after a pause in which the threads go to sleep.
    for (int round = 0; round < 3000; ++round) {
        if (round % 500 == 499)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t items = static_cast<std::size_t>(round % 4 == 3 ? 40 : round % 4);
        std::vector<std::atomic<int>> once(items);
        std::vector<std::atomic<bool>> busy(4);
        std::atomic<bool> shared{false};
        workers.Run(items, [&](std::size_t item, unsigned worker) {
            // A worker's number is its own while it runs an item.
            if (busy[worker].exchange(true))
                shared = true;
            ++once[item];
            busy[worker] = false;
        });
        for (std::size_t i = 0; i < items; ++i)
            ASSERT_EQ(once[i], 1) << round;
        ASSERT_FALSE(shared) << round;
    }
}

// Things made ahead on any number of threads are used in order, each once, from the slot it was
// made in, with no more than `slots` of them made and not yet used; a failure, of a making or of
// a using, ends the work and is thrown on the calling thread, nothing used from it on.
TEST(Workers, ThingsMadeAheadAreUsedInOrder) {
    for (const unsigned threads : {1u, 3u, 16u}) {
        TWorkers workers(threads);
        for (const std::size_t slots : {std::size_t{1}, std::size_t{2}, std::size_t{threads} + 2}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(slots) + " slots");
            for (const std::size_t failAt : {std::size_t{0}, std::size_t{123}, ~std::size_t{0}}) {
                for (const bool inUse : {false, true}) {
                    std::vector<std::size_t> made(slots);
                    std::vector<std::size_t> used;
                    std::atomic<std::size_t> inFlight = 0, mostInFlight = 0;
                    const auto run = [&] {
                        RunInOrder(
                            workers, 500, slots,
                            [&](std::size_t index, std::size_t slot, unsigned worker) {
                                ASSERT_LT(worker, threads);
                                const std::size_t now = ++inFlight;
                                for (std::size_t most = mostInFlight;
                                     now > most &&
                                     !mostInFlight.compare_exchange_weak(most, now);) {
                                }
                                if (index == failAt && !inUse)
                                    throw std::runtime_error("made " + std::to_string(index));
                                made[slot] = index;
                            },
                            [&](std::size_t index, std::size_t slot) {
                                if (index == failAt && inUse)
                                    throw std::runtime_error("used " + std::to_string(index));
                                EXPECT_EQ(made[slot], index);
                                used.push_back(index);
                                --inFlight;
                            });
                    };
                    if (failAt > 500) {
                        run();
                    } else {
                        EXPECT_THAT(run, ThrowsMessage<std::runtime_error>(
                                             (inUse ? "used " : "made ") + std::to_string(failAt)));
                    }
                    // A failed making may stop the using before the things ahead of it.
                    if (inUse || threads == 1 || slots == 1)
                        ASSERT_EQ(used.size(), std::min<std::size_t>(failAt, 500));
                    else
                        ASSERT_LE(used.size(), failAt);
                    for (std::size_t i = 0; i < used.size(); ++i)
                        ASSERT_EQ(used[i], i);
                    EXPECT_LE(mostInFlight, slots);
                }
            }
        }
    }
}

// Whichever side sets the pace, every maker that waits for a slot is woken: a maker that is
// making tells those whose slots the using thread freed, or the using thread tells them itself
// when none is making or few things are made ahead. A wake that went missing would hang here.
TEST(Workers, MakersWaitingForSlotsAreWokenAtAnyPace) {
    const auto spin = [](std::chrono::microseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    for (const unsigned threads : {2u, 4u, 16u}) {
        TWorkers workers(threads);
        for (const auto& [make, use] : {std::pair<int, int>{0, 30}, {30, 0}, {20, 5}, {5, 20}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, make " + std::to_string(make) +
                         " us, use " + std::to_string(use) + " us");
            std::vector<std::size_t> used;
            RunInOrder(
                workers, 300, 6,
                // Uneven: every seventh thing takes five times as long to make.
                [&](std::size_t index, std::size_t, unsigned) {
                    spin(std::chrono::microseconds(make * (index % 7 == 0 ? 5 : 1)));
                },
                [&](std::size_t index, std::size_t) {
                    spin(std::chrono::microseconds(use));
                    used.push_back(index);
                });
            ASSERT_EQ(used.size(), 300u);
            for (std::size_t i = 0; i < used.size(); ++i)
                ASSERT_EQ(used[i], i);
        }
    }
}

// Things used several at once come as runs of those already made, in order, none longer than
// asked for, each thing in the slot after the one before; with one thread each comes alone from
// slot 0.
TEST(Workers, ThingsUsedSeveralAtOnceComeInOrderFromTheirSlots) {
    for (const unsigned threads : {1u, 4u, 16u}) {
        TWorkers workers(threads);
        SCOPED_TRACE(std::to_string(threads) + " threads");
        constexpr std::size_t Slots = 6;
        std::vector<std::size_t> made(Slots, SIZE_MAX), used;
        std::size_t longest = 0;
        RunInOrderRuns(
            workers, 400, Slots, 3,
            [&](std::size_t index, std::size_t slot, unsigned) {
                if (index % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                made[slot] = index;
            },
            [&](std::size_t first, std::size_t count, std::size_t slot) {
                longest = std::max(longest, count);
                for (std::size_t k = 0; k < count; ++k) {
                    EXPECT_EQ(made[(slot + k) % Slots], first + k);
                    used.push_back(first + k);
                }
            });
        ASSERT_EQ(used.size(), 400u);
        for (std::size_t i = 0; i < used.size(); ++i)
            ASSERT_EQ(used[i], i);
        EXPECT_LE(longest, 3u);
        if (threads == 1) {
            EXPECT_EQ(longest, 1u);
        }
    }
}

} // namespace

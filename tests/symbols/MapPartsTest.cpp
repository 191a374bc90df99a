#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "io/InputFile.h"
#include "reference/MapReading.h"
#include "support/OverlayOracle.h"
#include "support/TestSupport.h"
#include "symbols/ItemRunner.h"
#include "symbols/SymbolReaders.h"

// A map read in parts on threads must give what reading it line by line gives: the rows in their
// order with their homes, the segments, the messages with their line numbers and the rows staged
// before each (a window shows them as they stand at each message), and the same failure.

namespace {

// Runs the items on real threads, the calling one as worker 0; each other thread starts after a
// pause of its own, so that the calling thread sometimes comes to parts that none has begun.
class TThreadRunner : public TItemRunner {
public:
    TThreadRunner(unsigned threads, unsigned seed) : threads_(threads), random_(seed) {}
    unsigned Threads() const override { return threads_; }
    void Run(std::size_t items, const std::function<void(std::size_t, unsigned)>& work) override {
        std::atomic<std::size_t> next = 0;
        std::mutex mutex;
        std::exception_ptr failure;
        std::atomic<bool> failed = false;
        const auto serve = [&](unsigned worker) {
            for (std::size_t item; !failed && (item = next++) < items;) {
                try {
                    work(item, worker);
                } catch (...) {
                    std::lock_guard lock(mutex);
                    failure = std::current_exception();
                    failed = true;
                }
            }
        };
        std::vector<std::thread> others;
        for (unsigned w = 1; w < threads_; ++w) {
            const auto pause = std::chrono::microseconds(random_() % 300);
            others.emplace_back([&, w, pause] {
                std::this_thread::sleep_for(pause);
                serve(w);
            });
        }
        serve(0);
        for (std::thread& t : others)
            t.join();
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    unsigned threads_;
    std::mt19937 random_;
};

tMapRead ReadMap(const std::string& path, TItemRunner* runner, const tMapPartSizes& sizes = {}) {
    TInputFile file(path);
    return ReadMap(file, runner, sizes);
}

std::string Hex(std::uint32_t v) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The memory map part of a map of `overlays` output sections with load addresses, each a few
// functions in input sections, the names of every other section and input section too long for
// their column; with the other lines that ld writes among them.
std::string Overlays(int overlays, int functions) {
    std::string map;
    for (int o = 0; o < overlays; ++o) {
        const std::uint32_t ram = 0x80400000u;
        const std::uint32_t rom = 0x1000u + 0x1000u * static_cast<unsigned>(o);
        const std::string name = ".ovl_" + std::to_string(o);
        if (o % 2 == 0)
            map += name + "\n                " + Hex(ram) + "      0x100 load address " + Hex(rom) +
                   "\n";
        else
            map += name + "       " + Hex(ram) + "      0x100 load address " + Hex(rom) + "\n";
        map += "                " + Hex(ram) + "                _" + name.substr(1) +
               "Start = .\n *(.text*)\n";
        for (int f = 0; f < functions; ++f) {
            const std::uint32_t at = ram + 0x20u * static_cast<unsigned>(f);
            const std::string function = "ovl" + std::to_string(o) + "_func_" + std::to_string(f);
            if ((o + f) % 2 == 0)
                map += " .text." + function + "\n                " + Hex(at) + "       0x20 o" +
                       std::to_string(o) + ".o\n";
            else
                map += " .text          " + Hex(at) + "       0x20 o" + std::to_string(o) + ".o\n";
            map += "                " + Hex(at) + "                " + function + "\n";
            if (f % 3 == 1)
                map += " *fill*         " + Hex(at + 0x1c) + "        0x4 \n";
        }
        map += " .data          " + Hex(ram + 0x80) + "       0x10 o" + std::to_string(o) +
               ".o\n                " + Hex(ram + 0x80) + "                data_" +
               std::to_string(o) + "\n\n";
        map += name + ".bss       " + Hex(ram + 0x90) + "       0x10 load address " +
               Hex(rom + 0x90) + "\n\n";
    }
    return map + "OUTPUT(overlays.elf elf32-tradbigmips)\n";
}

// One output section of many input sections, as a program linked flat has.
std::string OneSection(int functions) {
    std::string map = ".main           0x80000400   0x100000 load address 0x00001000\n";
    for (int f = 0; f < functions; ++f) {
        const std::uint32_t at = 0x80000400u + 0x40u * static_cast<unsigned>(f);
        const std::string function = "func_" + std::to_string(f);
        map += " .text." + function + (f % 2 ? " " : "\n                ") + Hex(at) +
               "       0x40 build/src/code.o\n                " + Hex(at) + "                " +
               function + "\n";
    }
    return map;
}

const std::string Head = "\nMemory Configuration\n\nName             Origin             Length\n"
                         "*default*        0x00000000         0xffffffff\n\n"
                         "Linker script and memory map\n\n";

// Lines a map reader reports: an address that is not hexadecimal, an address alone, an address
// with too many fields, and an input section whose size is not a number.
const std::string Invalid = "                0x8000zz00                bad\n"
                            "                0x80000400\n"
                            "                0x80000400                a b\n"
                            " .text          0x80000400       0xqq f.o\n";

std::string Discarded(int sections) {
    std::string map = "\nDiscarded input sections\n\n";
    for (int i = 0; i < sections; ++i)
        map += " .text.gone_" + std::to_string(i) + "\n                0x0000000000000000" +
               "       0x10 gone.o\n                0x80000000                gone_" +
               std::to_string(i) + "\n" + (i % 10 == 0 ? Invalid : "");
    return map;
}

// The lines of `text` with each LF replaced by `end`.
std::string WithLineEnds(const std::string& text, const std::string& end) {
    std::string out;
    for (char c : text)
        out += c == '\n' ? end : std::string(1, c);
    return out;
}

// Replaces every `every`-th LF by a CR, and the one after it by CR LF.
std::string MixedLineEnds(const std::string& text, int every) {
    std::string out;
    int n = 0;
    for (char c : text) {
        if (c == '\n' && ++n % every == 0)
            out += '\r';
        else if (c == '\n' && n % every == 1)
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

struct tMapCase {
    const char* Name;
    std::string Text;
};

std::vector<tMapCase> MapCases() {
    const std::string overlays = Overlays(40, 6);
    const std::string half = Overlays(20, 6);
    return {
        {"many overlays", Head + overlays},
        {"many overlays, CR LF", WithLineEnds(Head + overlays, "\r\n")},
        {"many overlays, CR alone", WithLineEnds(Head + overlays, "\r")},
        {"mixed line ends", MixedLineEnds(Head + overlays, 3)},
        {"one output section", Head + OneSection(400)},
        {"one output section, CR LF", WithLineEnds(Head + OneSection(400), "\r\n")},
        {"invalid lines", Head + Invalid + half + Invalid + OneSection(50) + Invalid + half},
        {"no heading", Invalid + half + Invalid + OneSection(100) + Invalid},
        {"heading late", Discarded(300) + Head + Invalid + half},
        {"heading twice", Head + half + Invalid + Head + OneSection(100)},
        {"Ctrl-Z in the middle",
         Head + half + " .text 0x80001000 0x10 c.o\n                0x80001000     cut\x1A" + half},
        {"Ctrl-Z at a line's start", WithLineEnds(Head + half + "\x1A" + half, "\r\n")},
        {"Ctrl-Z before the heading", half + Invalid + "\x1A" + Invalid + Head + half},
        {"input sections before any output section", Head + OneSection(100).substr(60) + half},
        {"tabs and blanks", Head + "\t\n   \n\t0x80000400\tf\n" + WithLineEnds(half, "\n \n")},
        {"no line end at the end",
         Head + half +
             " .text          0x80000400       0x20 e.o\n                0x80000400   end"},
        {"a line longer than a block",
         Head + half + " .text." + std::string(100000, 'n') + "\n" + half},
        {"no line to begin a part at",
         Head + ".main 0x80000400 0x100 load address 0x1000\n .text 0x80000400 0x100 f.o\n" +
             [] {
                 std::string symbols;
                 for (int i = 0; i < 1500; ++i)
                     symbols += "                " + Hex(0x80000400u + 4u * i) + "  f" +
                                std::to_string(i) + "\n";
                 return symbols;
             }()},
        {"empty lines only", std::string(5000, '\n')},
    };
}

// Part counts that put the cuts at many places in lines, a CR LF and a wrapped name among them.
tMapPartSizes PartsOf(std::size_t bytes, std::size_t parts) {
    return {0, std::max<std::size_t>(bytes / parts, 1), 1000};
}

constexpr std::size_t PartCounts[] = {2, 3, 5, 8, 13, 31, 64, 97, 200};

TEST(MapParts, EveryMapReadsInPartsAsLineByLine) {
    TTempDir dir;
    unsigned seed = 1;
    for (const tMapCase& c : MapCases()) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.Write("case.map", c.Text);
        const tMapRead serial = ReadMap(path, nullptr);
        ASSERT_TRUE(serial.Failure.empty()) << serial.Failure;
        for (const std::size_t parts : PartCounts) {
            SCOPED_TRACE(std::to_string(parts) + " parts");
            TThreadRunner threads(4, ++seed);
            ASSERT_EQ(ReadMap(path, &threads, PartsOf(c.Text.size(), parts)), serial);
            TShuffledRunner shuffled(4, ++seed);
            ASSERT_EQ(ReadMap(path, &shuffled, PartsOf(c.Text.size(), parts)), serial);
        }
    }
}

// What the cases above stand on: the rows, messages and segments that reading line by line
// gives for a few of them.
TEST(MapParts, TheCasesGiveWhatAMapReaderGives) {
    TTempDir dir;
    const auto cases = MapCases();
    const auto read = [&](const char* name) {
        for (const tMapCase& c : cases)
            if (std::string_view(c.Name) == name)
                return ReadMap(dir.Write("case.map", c.Text), nullptr);
        throw std::logic_error(name);
    };
    const tMapRead overlays = read("many overlays");
    ASSERT_EQ(overlays.Rows.size(), 240u);
    EXPECT_EQ(overlays.Rows.front(), "0x80400000 ovl0_func_0 @.ovl_0 0");
    EXPECT_EQ(overlays.Segments.size(), 40u);
    EXPECT_EQ(overlays.Segments[1], (tMapSegment{".ovl_1", 0x2000, 0x80400000, 0x100}));
    EXPECT_TRUE(overlays.Messages.empty());

    // Without a heading the rows come first, then every message.
    const tMapRead none = read("no heading");
    EXPECT_EQ(none.Rows.size(), 220u);
    ASSERT_EQ(none.Messages.size(), 12u);
    EXPECT_EQ(
        none.Messages.front(),
        "1: Invalid Symbol :                 0x8000zz00                bad (220 rows before)");

    // After a late heading only its lines count; the messages come among the rows.
    const tMapRead late = read("heading late");
    EXPECT_EQ(late.Rows.size(), 120u);
    ASSERT_EQ(late.Messages.size(), 4u);
    EXPECT_EQ(late.Messages.front().substr(0, 6), "1032: ");

    const tMapRead cut = read("Ctrl-Z in the middle");
    EXPECT_EQ(cut.Rows.size(), 120u + 1);
    EXPECT_EQ(cut.Rows.front(), "0x80001000 cut");
    const tMapRead inherited = read("input sections before any output section");
    EXPECT_EQ(inherited.Rows.front(), "0x80000400 func_0");
}

// The maps that binutils' ld writes for the test programs.
TEST(MapParts, MapsMadeByTheLinkerReadInPartsAsLineByLine) {
    for (const std::string& path : {OverlayDir() + "/overlay.map", SampleDir() + "/sample.map",
                                    SampleDir() + "/sample-segments.map"}) {
        SCOPED_TRACE(path);
        const tMapRead serial = ReadMap(path, nullptr);
        ASSERT_FALSE(serial.Rows.empty());
        const std::size_t bytes = ReadFileBytes(path).size();
        for (const std::size_t parts : PartCounts) {
            SCOPED_TRACE(std::to_string(parts) + " parts");
            TThreadRunner threads(3, static_cast<unsigned>(parts));
            EXPECT_EQ(ReadMap(path, &threads, PartsOf(bytes, parts)), serial);
        }
    }
}

// A file read from where it stands, and one that a part's reader is told the file holds more
// of than it does: the first part begins at the position, and the failure is the one that
// reading it line by line meets.
TEST(MapParts, APositionAndAFileThatChangesWhileRead) {
    TTempDir dir;
    const std::string skipped = "junk that is not read\n";
    const std::string map = Invalid + Overlays(30, 4);
    const std::string path = dir.Write("moved.map", skipped + map);
    const auto fromPosition = [&](TItemRunner* runner, const tMapPartSizes& sizes) {
        TInputFile file(path);
        std::string first(skipped.size(), '\0');
        file.Read(first.data(), first.size());
        return ReadMap(file, runner, sizes);
    };
    const tMapRead serial = fromPosition(nullptr, {});
    EXPECT_EQ(serial.Messages.front().substr(0, 3), "1: ");
    for (const std::size_t parts : PartCounts) {
        TThreadRunner threads(4, static_cast<unsigned>(parts));
        EXPECT_EQ(fromPosition(&threads, PartsOf(map.size(), parts)), serial) << parts;
    }

    // A file that must keep its size and is cut short once open: without a heading, nothing is
    // staged before the failure.
    const auto shortened = [&](TItemRunner* runner, const tMapPartSizes& sizes, std::size_t keep) {
        const std::string cut = dir.Write("cut.map", map);
        TInputFile file(cut, tKeptSize{static_cast<std::int64_t>(map.size())});
        EXPECT_EQ(::truncate(cut.c_str(), static_cast<off_t>(keep)), 0);
        return ReadMap(file, runner, sizes);
    };
    for (const std::size_t keep : {std::size_t{0}, map.size() / 3, map.size() - 1}) {
        SCOPED_TRACE(keep);
        const tMapRead failed = shortened(nullptr, {}, keep);
        EXPECT_NE(failed.Failure.find("the file changed while it was read"), std::string::npos);
        EXPECT_TRUE(failed.Rows.empty());
        for (const std::size_t parts : PartCounts) {
            TThreadRunner threads(4, static_cast<unsigned>(parts));
            EXPECT_EQ(shortened(&threads, PartsOf(map.size(), parts), keep), failed) << parts;
        }
    }
}

} // namespace

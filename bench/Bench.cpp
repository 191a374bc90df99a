// Measures the figures of Callsite 64's performance side by side in one run and prints one table:
// each figure's time for us and for the other, their ratio and the target. Every peer's rows are
// checked against ours. Usage: callsite64-bench WORKLOAD_DIR PEERS_DIR CLI_PROGRAM
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QTreeView>

#include "app/AppState.h"
#include "io/Errors.h"
#include "io/InputFile.h"
#include "symbols/SymbolFormats.h"
#include "ui/CallsiteApp.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBoxes.h"

namespace {

using tClock = std::chrono::steady_clock;
using tLines = std::vector<std::string>;

std::string Dir, Peers, Cli;
std::string W(const char* name) {
    return Dir + "/" + name;
}

double Seconds(const std::function<void()>& work) {
    const auto start = tClock::now();
    work();
    return std::chrono::duration<double>(tClock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs a and b alternately `runs` times each; their medians.
std::pair<double, double> SideBySide(int runs, const std::function<void()>& a,
                                     const std::function<void()>& b) {
    std::vector<double> ta, tb;
    for (int i = 0; i < runs; ++i) {
        ta.push_back(Seconds(a));
        tb.push_back(Seconds(b));
    }
    return {Median(ta), Median(tb)};
}

struct tFigure {
    std::string Name;
    std::string Ours, Other;
    double Ratio;
    std::string Target;
    bool Met;
};
std::vector<tFigure> Figures;

std::string Ms(double s) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f ms", s * 1000);
    return t;
}

void Add(const std::string& name, double ours, double other, double ratio,
         const std::string& target, bool met, const std::string& oursText = "",
         const std::string& otherText = "") {
    Figures.push_back({name, oursText.empty() ? Ms(ours) : oursText,
                       otherText.empty() ? Ms(other) : otherText, ratio, target, met});
    std::fprintf(stderr, "  measured: %s\n", name.c_str());
}

TAppState Loaded(const char* image, const char* cod) {
    TAppState state;
    state.LoadRom(W(image));
    struct : TMessenger {
        void ShowMessage(const std::string&) override {}
    } quiet;
    state.ReadSymbolFile(W(cod), quiet);
    for (std::size_t i = 0; i < state.SymbolTable.Count(); ++i)
        state.Symbols.push_back(MakeSymbol(state.SymbolTable[i]));
    return state;
}

tLines Rows(const TAppState& state, const tCallMatches& matches) {
    tLines out;
    for (const tCallMatch& m : matches)
        out.push_back(state.Symbols[m.Symbol()].Name + "\t" + FormatOffset(m.Offset()));
    std::sort(out.begin(), out.end());
    return out;
}

// The scan as the window's Search All runs it: with the session's scanner, whose memory is
// kept from one search to the next.
const tCallMatches& Scan(TAppState& state) {
    return state.Scanner.Scan(state.RomInfo, state.Symbols);
}

// The floor: the same file read in blocks of the scan's size, converted and its words summed,
// the sum vectorised where the machine has AVX2, as the scan's first test is. The sum goes into
// a sink, so that the compiler cannot drop the loop.
volatile std::uint32_t Sink;

__attribute__((target_clones("avx2", "default"))) std::uint32_t Sum(const std::uint8_t* block,
                                                                    std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n / 4; ++i) {
        std::uint32_t w;
        std::memcpy(&w, block + 4 * i, 4);
        sum += __builtin_bswap32(w);
    }
    return sum;
}

void Floor(const tRomInfo& rom) {
    TInputFile file(rom.FileName);
    std::vector<std::uint8_t> block(ScanBlockSize);
    std::uint32_t sum = 0;
    for (;;) {
        const std::size_t n = file.Read(block.data(), block.size());
        ByteSwap(block.data(), n, rom.Format);
        sum += Sum(block.data(), n);
        if (n < block.size())
            break;
    }
    Sink = sum;
}

// The loop as first described: every word against both words of every symbol, on the first
// `bytes` of the image.
tCallMatches NaiveScan(const TAppState& state, std::size_t bytes) {
    std::ifstream in(state.RomInfo.FileName, std::ios::binary);
    std::vector<std::uint8_t> data(bytes);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
    ByteSwap(data.data(), bytes, state.RomInfo.Format);
    tCallMatches out;
    for (std::size_t at = 0; at + 4 <= bytes; at += 4) {
        const std::uint32_t w = (std::uint32_t{data[at]} << 24) | (data[at + 1] << 16) |
                                (data[at + 2] << 8) | data[at + 3];
        for (std::size_t s = 0; s < state.Symbols.size(); ++s) {
            if (w == state.Symbols[s].JWord)
                out.push_back({at, std::uint32_t(s), tCallKind::J});
            if (w == state.Symbols[s].JALWord)
                out.push_back({at, std::uint32_t(s), tCallKind::JAL});
        }
    }
    return out;
}

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[1 << 16];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

tLines SortedLines(const std::string& text) {
    tLines out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

void Check(const char* what, const tLines& ours, const tLines& theirs) {
    if (ours != theirs) {
        std::fprintf(stderr, "MISMATCH: %s found %zu rows, we found %zu\n", what, theirs.size(),
                     ours.size());
        std::exit(1);
    }
}

// Peak resident memory of a run of the command-line program, in KiB. A small Python process
// starts it, so that the figure is the program's own and not this process's, which a fork would
// pass on.
long PeakKiB(const std::vector<std::string>& args) {
    std::string list;
    for (const std::string& a : args)
        list += "'" + a + "',";
    const std::string command =
        "/usr/bin/python3 -c \"import resource, subprocess; subprocess.run([" + list +
        "], stdout=subprocess.DEVNULL, check=True); "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\"";
    return std::atol(Shell(command).c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: callsite64-bench WORKLOAD_DIR PEERS_DIR CLI_PROGRAM\n");
        return 2;
    }
    Dir = argv[1];
    Peers = argv[2];
    Cli = argv[3];
    const int runs = 7;

    TAppState w1 = Loaded("w1.z64", "w1.cod");
    TAppState w1v = Loaded("w1.v64", "w1.cod");
    TAppState w2 = Loaded("w1.z64", "w2.cod");
    TAppState w3 = Loaded("w3.z64", "w3.cod");
    const tCallMatches w1Matches = Scan(w1);
    const tLines w1Rows = Rows(w1, w1Matches);
    Check("the V64 image", w1Rows, Rows(w1v, Scan(w1v)));
    std::fprintf(stderr, "W1: %zu results\n", w1Matches.size());

    {
        const auto [scan, floor] = SideBySide(
            runs, [&] { Scan(w1); }, [&] { Floor(w1.RomInfo); });
        Add("ScanRom W1 (64 MiB, 10,000 symbols) vs the floor", scan, floor, scan / floor,
            "<= 1.5x", scan / floor <= 1.5);
        const auto [scanV, floorV] = SideBySide(
            runs, [&] { Scan(w1v); }, [&] { Floor(w1v.RomInfo); });
        Add("ScanRom W1 in V64 order vs the floor in V64 order", scanV, floorV, scanV / floorV,
            "<= 1.5x", scanV / floorV <= 1.5);
    }
    {
        const auto [many, one] = SideBySide(
            runs, [&] { Scan(w1); }, [&] { Scan(w2); });
        Add("ScanRom W1 (10,000 symbols) vs W2 (1 symbol)", many, one, many / one, "<= 1.3x",
            many / one <= 1.3);
    }
    {
        const std::size_t slice = 1u << 20;
        tCallMatches naive;
        const double tNaive = Median({Seconds([&] { naive = NaiveScan(w1, slice); }),
                                      Seconds([&] { naive = NaiveScan(w1, slice); }),
                                      Seconds([&] { naive = NaiveScan(w1, slice); })});
        tCallMatches inSlice;
        for (const tCallMatch& m : w1Matches)
            if (m.Offset() < slice)
                inSlice.push_back(m);
        Check("the naive loop", Rows(w1, inSlice), Rows(w1, naive));
        const double scaled = tNaive * double(64u << 20) / double(slice);
        const double scan = Median(
            {Seconds([&] { Scan(w1); }), Seconds([&] { Scan(w1); }), Seconds([&] { Scan(w1); })});
        Add("naive loop over every symbol, W1 (run on 1 MiB, scaled x64) vs ScanRom", scan, scaled,
            scaled / scan, ">= 1,000x faster", scaled / scan >= 1000);
    }
    {
        const std::string command = "mips-linux-gnu-objdump -D -b binary -m mips:4300 -EB '" +
                                    W("w3.z64") + "' | /usr/bin/python3 '" + Peers +
                                    "/objdump_filter.py' '" + W("w3.cod") + "'";
        std::string out;
        std::vector<double> t;
        for (int i = 0; i < 3; ++i)
            t.push_back(Seconds([&] { out = Shell(command); }));
        Check("objdump", Rows(w3, Scan(w3)), SortedLines(out));
        const double peer = Median(t);
        const double scan = Median(
            {Seconds([&] { Scan(w3); }), Seconds([&] { Scan(w3); }), Seconds([&] { Scan(w3); })});
        Add("objdump -D piped to a filter script, W3 (8 MiB, 5,000 symbols) vs ScanRom", scan, peer,
            peer / scan, ">= 100x faster", peer / scan >= 100);
    }
    {
        const std::string command = "/usr/bin/python3 '" + Peers + "/numpy_search.py' '" +
                                    W("w1.z64") + "' '" + W("w1.cod") + "'";
        std::string out;
        std::vector<double> t;
        for (int i = 0; i < 5; ++i)
            t.push_back(Seconds([&] { out = Shell(command); }));
        Check("numpy", w1Rows, SortedLines(out));
        const double peer = Median(t);
        const double scan = Median(
            {Seconds([&] { Scan(w1); }), Seconds([&] { Scan(w1); }), Seconds([&] { Scan(w1); })});
        Add("numpy script (isin, then names), W1 vs ScanRom", scan, peer, peer / scan,
            ">= 5x faster", peer / scan >= 5);
    }
    {
        std::vector<double> tAll, tScan;
        for (int i = 0; i < runs; ++i) {
            w1.Results.Clear();
            tAll.push_back(Seconds([&] { w1.SearchAll(); }));
            tScan.push_back(Seconds([&] { Scan(w1); }));
        }
        const double all = Median(tAll), scan = Median(tScan);
        Add("SearchAll W1 with the rows in the sorted results vs ScanRom alone", all, scan,
            all / scan, "<= 2x", all / scan <= 2);
    }
    for (const char* file : {"sym10k.cod", "sym100k.cod"}) {
        struct : TMessenger {
            void ShowMessage(const std::string&) override {}
        } quiet;
        TSortedRowList table, results;
        const std::string path = W(file);
        const auto [read, lines] = SideBySide(
            runs, [&] {
                table.Clear();
                ReadSymbolFile(path, table, quiet);
            },
            [&] {
                // The same lines read and dropped.
                std::ifstream in(path, std::ios::binary);
                std::string line;
                std::size_t count = 0;
                while (std::getline(in, line))
                    count += line.size();
                if (count == 0)
                    std::fprintf(stderr, "empty\n");
            });
        Add(std::string("ReadSymbolFile ") + file + " vs reading its lines", read, lines,
            read / lines, "<= 3x, same at both sizes", read / lines <= 3);
    }
    for (const auto& [file, format] : {std::pair{"sym100k.sym", tSymbolFormat::Pj64},
                                       {"sym100k_symbol_addrs.txt", tSymbolFormat::Splat},
                                       {"sym100k.nm", tSymbolFormat::Nm},
                                       {"sym100k.map", tSymbolFormat::Map}}) {
        struct : TMessenger {
            void ShowMessage(const std::string&) override {}
        } quiet;
        const std::string path = W(file);
        if (ReadFormattedSymbolFile(path, std::nullopt, quiet).Rows.size() != 100000) {
            std::fprintf(stderr, "MISMATCH: %s does not give 100,000 rows\n", file);
            return 1;
        }
        const auto [read, lines] = SideBySide(
            runs, [&] { ReadFormattedSymbolFile(path, format, quiet); },
            [&] {
                // The same lines read and dropped.
                std::ifstream in(path, std::ios::binary);
                std::string line;
                std::size_t count = 0;
                while (std::getline(in, line))
                    count += line.size();
                if (count == 0)
                    std::fprintf(stderr, "empty\n");
            });
        Add(std::string("ReadFormattedSymbolFile ") + file + " (" +
                std::string(SymbolFormatTitle(format)) + ") vs reading its lines",
            read, lines, read / lines, "<= 3x", read / lines <= 3);
    }
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        int qargc = 1;
        char* qargv[] = {argv[0], nullptr};
        QApplication app(qargc, qargv);
        TScriptedFileDialogs dialogs;
        TQtMessageBoxes boxes;
        TCallsiteApp windows(dialogs, boxes);
        dialogs.Answers = {QString::fromStdString(W("w1.z64"))};
        windows.MainF.OpenROM1Click();
        std::vector<double> tWindow, tCore;
        for (int i = 0; i < runs; ++i) {
            dialogs.Answers = {QString::fromStdString(W("w1.cod"))};
            windows.MainF.OpenCOD1Click(); // empties the results
            QApplication::processEvents();
            tWindow.push_back(Seconds([&] {
                windows.MainF.SeachAll1Click();
                QApplication::processEvents();
            }));
            if (windows.MainF.ROMView->model()->rowCount() != int(w1Matches.size())) {
                std::fprintf(stderr, "MISMATCH: the window holds %d rows\n",
                             windows.MainF.ROMView->model()->rowCount());
                return 1;
            }
            w1.Results.Clear();
            tCore.push_back(Seconds([&] { w1.SearchAll(); }));
        }
        const double window = Median(tWindow), core = Median(tCore);
        Add("Search All in the main window (offscreen) vs the core's SearchAll", window, core,
            window / core, "<= 1.5x", window / core <= 1.5);
    }
    {
        const long big = PeakKiB({Cli, "search", W("w1.z64"), W("w2.cod")});
        const long small = PeakKiB({Cli, "search", W("small.z64"), W("w2.cod")});
        Add("peak memory, W2 (64 MiB, 1 symbol) vs the same on a 1 MiB image", 0, 0,
            double(big) / double(small), "<= 1.2x", double(big) / small <= 1.2,
            std::to_string(big) + " KiB", std::to_string(small) + " KiB");
    }

    std::printf(
        "| figure | ours | the other | ratio | target | met |\n|---|---|---|---|---|---|\n");
    bool all = true;
    for (const tFigure& f : Figures) {
        std::printf("| %s | %s | %s | %.2fx | %s | %s |\n", f.Name.c_str(), f.Ours.c_str(),
                    f.Other.c_str(), f.Ratio, f.Target.c_str(), f.Met ? "yes" : "no");
        all = all && f.Met;
    }
    std::printf("\nW1: %zu results. Times are medians of alternating runs in this process.\n",
                w1Matches.size());
    return 0;
}

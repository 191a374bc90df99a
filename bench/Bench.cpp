// Measures the figures of Callsite 64's performance side by side in one run and prints one table:
// each figure's time for us and for the other, their ratio and the target. Every peer's rows are
// checked against ours. Usage: callsite64-bench WORKLOAD_DIR PEERS_DIR CLI_PROGRAM
// The command-line program's figures are of whole processes, started by bench-run-process (found
// beside this program), their output written to a file in WORKLOAD_DIR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <sched.h>
#include <sys/mman.h>

#include <QApplication>
#include <QTreeView>

#include "app/AppState.h"
#include "io/Errors.h"
#include "io/InputFile.h"
#include "reference/Packers.h"
#include "reference/ReferenceScan.h"
#include "reference/ScriptedDialogs.h"
#include "rom/Compression.h"
#include "symbols/SymbolFormats.h"
#include "ui/CallsiteApp.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBoxes.h"

namespace {

using tClock = std::chrono::steady_clock;
using tLines = std::vector<std::string>;

std::string Dir, Peers, Cli, PlainPeer;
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

// Runs a and b alternately `runs` times each, a first in every other pair (so that neither
// gains from always coming second); their medians.
std::pair<double, double> SideBySide(int runs, const std::function<void()>& a,
                                     const std::function<void()>& b) {
    std::vector<double> ta, tb;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            ta.push_back(Seconds(a));
            tb.push_back(Seconds(b));
        } else {
            tb.push_back(Seconds(b));
            ta.push_back(Seconds(a));
        }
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
    return ReferenceScan(data.data(), bytes, state.RomInfo.Format, state.Symbols);
}

// The matches in the first `bytes` of the image.
tCallMatches InFirst(const tCallMatches& matches, std::size_t bytes) {
    tCallMatches out;
    for (const tCallMatch& m : matches)
        if (m.Offset() < bytes)
            out.push_back(m);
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

// A whole process: its time from start to exit and its peak resident memory.
struct tProcessRun {
    double Seconds = 0;
    long PeakKiB = 0;
    double SystemSeconds = 0;
};

std::string Runner;

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out.append("'\\'");
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Runs `args` with its standard output written to `output`; it must succeed.
tProcessRun RunProcess(const std::vector<std::string>& args, const std::string& output) {
    std::string command = Quoted(Runner);
    command.append(" ").append(Quoted(output));
    for (const std::string& a : args)
        command.append(" ").append(Quoted(a));
    tProcessRun run;
    int status = -1;
    double user = 0;
    if (std::sscanf(Shell(command).c_str(), "%lf %ld %d %lf %lf", &run.Seconds, &run.PeakKiB,
                    &status, &user, &run.SystemSeconds) != 5 ||
        status != 0) {
        std::fprintf(stderr, "FAILED (status %d): %s\n", status, command.c_str());
        std::exit(1);
    }
    return run;
}

struct tProcessFigures {
    tProcessRun A, B; // medians
};

// Runs a and b alternately `runs` times each, a first in every other pair; the medians of their
// times and of their peaks. Their standard outputs go to cli-a.out and cli-b.out, or to
// `bOutput` for b when it is given.
tProcessFigures ProcessesSideBySide(int runs, const std::vector<std::string>& a,
                                    const std::vector<std::string>& b,
                                    const std::string& bOutput = "") {
    std::vector<double> ta, tb, ma, mb, sa, sb;
    for (int i = 0; i < runs; ++i) {
        const auto runB = [&] { return RunProcess(b, bOutput.empty() ? W("cli-b.out") : bOutput); };
        tProcessRun ra, rb;
        if (i % 2 == 0) {
            ra = RunProcess(a, W("cli-a.out"));
            rb = runB();
        } else {
            rb = runB();
            ra = RunProcess(a, W("cli-a.out"));
        }
        ta.push_back(ra.Seconds);
        tb.push_back(rb.Seconds);
        ma.push_back(double(ra.PeakKiB));
        mb.push_back(double(rb.PeakKiB));
        sa.push_back(ra.SystemSeconds);
        sb.push_back(rb.SystemSeconds);
    }
    return {{Median(ta), long(Median(ma)), Median(sa)}, {Median(tb), long(Median(mb)), Median(sb)}};
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t LineCount(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    std::size_t lines = 0;
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
        lines += std::size_t(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
    return lines;
}

void Expect(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "MISMATCH: %s\n", what.c_str());
        std::exit(1);
    }
}

// The lines of a symbol file read and dropped: what its readers are measured against.
void ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line))
        count += line.size();
    if (count == 0)
        std::fprintf(stderr, "empty\n");
}

// BENCH_ONLY=name,name... runs only the groups of figures whose names begin with one of them
// (scan, symbols, unpack, window, cli.memory, cli.numpy, cli.core, cli.formats, cli.never,
// cli.many, cli.refs, cli.select, cli.decompress, cli.targets, cli.batch, cli.onethread,
// cli.overlays, cli.peer, cli.threads, cli.sparse; "cli" for all of the program's; machine);
// all without it.
bool Wanted(std::string_view group) {
    const char* only = std::getenv("BENCH_ONLY");
    if (only == nullptr)
        return true;
    std::string_view rest(only);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!name.empty() && group.substr(0, name.size()) == name)
            return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// The CPUs this process may run on, as nproc counts them.
unsigned Cpus() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string Kib(long kib) {
    return std::to_string(kib) + " KiB";
}

// The command-line program's figures, whole processes side by side.
void CliFigures(int runs, TAppState& w1, const tLines& w1Rows) {
    const auto search = [&](const char* image, const char* cod,
                            std::vector<std::string> more = {}) {
        std::vector<std::string> args = {Cli, "search", W(image), W(cod)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<std::string> text = search("w1.z64", "w1.cod");
    if (Wanted("cli.numpy")) {
        const std::vector<std::string> numpy = {"/usr/bin/python3", Peers + "/numpy_search.py",
                                                W("w1.z64"), W("w1.cod")};
        const auto [cli, peer] = ProcessesSideBySide(5, text, numpy);
        Check("callsite64-cli search, W1", w1Rows, SortedLines(ReadAll(W("cli-a.out"))));
        Check("numpy, whole process", w1Rows, SortedLines(ReadAll(W("cli-b.out"))));
        Add("callsite64-cli search W1, text, vs the numpy script (whole processes)", cli.Seconds,
            peer.Seconds, peer.Seconds / cli.Seconds, ">= 25x faster",
            peer.Seconds / cli.Seconds >= 25);
    }
    if (Wanted("cli.core")) {
        std::vector<double> tCli, tCore;
        for (int i = 0; i < runs; ++i) {
            tCli.push_back(RunProcess(text, W("cli-a.out")).Seconds);
            w1.Results.Clear();
            tCore.push_back(Seconds([&] { w1.SearchAll(); }));
        }
        const double cli = Median(tCli), core = Median(tCore);
        Add("callsite64-cli search W1, text, vs the core's SearchAll in process", cli, core,
            cli / core, "<= 2.5x", cli / core <= 2.5);
    }
    if (Wanted("cli.formats")) {
        const auto [csv, plain] =
            ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"--format", "csv"}), text);
        Expect(LineCount(W("cli-a.out")) == w1Rows.size() + 1, "CSV rows of W1");
        Add("callsite64-cli search W1 --format csv (address and caller columns) vs text",
            csv.Seconds, plain.Seconds, csv.Seconds / plain.Seconds, "<= 1.3x",
            csv.Seconds / plain.Seconds <= 1.3);
        // The same bytes written by cat: what the file's larger size costs by itself.
        std::filesystem::copy_file(W("cli-a.out"), W("w1-csv.out"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(W("cli-b.out"), W("w1-text.out"),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto [catCsv, catText] = ProcessesSideBySide(runs, {"/bin/cat", W("w1-csv.out")},
                                                           {"/bin/cat", W("w1-text.out")});
        Add("cat of that CSV output (13.1 MB) into a file vs of the text output (4.2 MB): the "
            "bytes alone",
            catCsv.Seconds, catText.Seconds, catCsv.Seconds / catText.Seconds, "reference", true);
        // W1 as a file without a byte order (its first byte cleared: no longer 0x80, and no
        // call): the same rows, with no segment, so none has an address or a caller.
        if (!std::filesystem::exists(W("w1raw.bin"))) {
            std::string raw = ReadAll(W("w1.z64"));
            raw[0] = 0;
            std::ofstream(W("w1raw.bin"), std::ios::binary) << raw;
        }
        const auto [withSites, withoutSites] =
            ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"--format", "csv"}),
                                search("w1raw.bin", "w1.cod", {"--format", "csv"}));
        Expect(LineCount(W("cli-b.out")) == w1Rows.size() + 1, "CSV rows of W1 without a header");
        Add("callsite64-cli search W1 --format csv with addresses and callers vs the same rows "
            "without them",
            withSites.Seconds, withoutSites.Seconds, withSites.Seconds / withoutSites.Seconds,
            "<= 1.3x", withSites.Seconds / withoutSites.Seconds <= 1.3);
        const auto [json, plain2] =
            ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"--format", "json"}), text);
        Add("callsite64-cli search W1 --format json vs text", json.Seconds, plain2.Seconds,
            json.Seconds / plain2.Seconds, "<= 1.5x", json.Seconds / plain2.Seconds <= 1.5);
        const double peak = double(json.PeakKiB) / double(plain2.PeakKiB);
        Add("peak memory, callsite64-cli search W1 --format json vs text", 0, 0, peak, "<= 1.2x",
            peak <= 1.2, Kib(json.PeakKiB), Kib(plain2.PeakKiB));
        const auto [wide, plain3] =
            ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"--format", "wide"}), text);
        Add("callsite64-cli search W1 --format wide (addresses and callers) vs text", wide.Seconds,
            plain3.Seconds, wide.Seconds / plain3.Seconds, "<= 1.3x",
            wide.Seconds / plain3.Seconds <= 1.3);
        const auto [unpacking, plain4] =
            ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"--decompress"}), text);
        Expect(ReadAll(W("cli-a.out")) == ReadAll(W("cli-b.out")),
               "--decompress on W1, which has no blocks, changes the output");
        Add("callsite64-cli search W1 --decompress (no blocks) vs without it", unpacking.Seconds,
            plain4.Seconds, unpacking.Seconds / plain4.Seconds, "<= 1.3x",
            unpacking.Seconds / plain4.Seconds <= 1.3);
    }
    if (Wanted("cli.never")) {
        const auto [none, one] =
            ProcessesSideBySide(runs, search("w1.z64", "w1none.cod"), search("w1.z64", "w2.cod"));
        Expect(ReadAll(W("cli-a.out")).empty(), "w1none.cod's symbols are called in W1");
        Add("callsite64-cli search W1, 10,000 symbols never called vs 1 symbol (W2)", none.Seconds,
            one.Seconds, none.Seconds / one.Seconds, "<= 1.3x", none.Seconds / one.Seconds <= 1.3);
    }
    if (Wanted("cli.many")) {
        // Every word after the header is a call: 16,777,200 results with either symbol file.
        const std::size_t results = ((64u << 20) - 0x40) / 4;
        const auto [many, one] =
            ProcessesSideBySide(runs, search("w5.z64", "w5.cod"), search("w5one.z64", "w5one.cod"));
        Expect(LineCount(W("cli-a.out")) == results && LineCount(W("cli-b.out")) == results,
               "W5's results");
        Add("callsite64-cli search, 64 MiB of calls (16.8 million results): 10,000 symbols vs 1",
            many.Seconds, one.Seconds, many.Seconds / one.Seconds, "<= 1.5x",
            many.Seconds / one.Seconds <= 1.5);
        // Beyond the base: the same command on the image's first 1 MiB (262,128 results).
        const std::size_t smallResults = ((1u << 20) - 0x40) / 4;
        for (const char* format : {"text", "csv", "json", "wide"}) {
            const auto [big, small] =
                ProcessesSideBySide(1, search("w5.z64", "w5.cod", {"--format", format}),
                                    search("w5small.z64", "w5.cod", {"--format", format}));
            const double perResult =
                double(big.PeakKiB - small.PeakKiB) * 1024 / double(results - smallResults);
            char bytes[32];
            std::snprintf(bytes, sizeof bytes, "%.1f bytes a result", perResult);
            Add(std::string("peak memory, callsite64-cli search --format ") + format +
                    ", 16.8 million results vs 262,128 (the first 1 MiB), per result",
                0, 0, perResult / 40, "<= 40 bytes a result", perResult <= 40,
                Kib(big.PeakKiB) + ", " + bytes, Kib(small.PeakKiB));
        }
        std::remove(W("cli-a.out").c_str());
        std::remove(W("cli-b.out").c_str());
    }
    if (Wanted("cli.refs")) {
        // References as well as calls: every word of W1 read twice over.
        const auto [refs, plain] = ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"--refs"}),
                                                       search("w1.z64", "w1.cod"));
        Expect(LineCount(W("cli-a.out")) >= LineCount(W("cli-b.out")), "W1's references");
        Add("callsite64-cli search W1 --refs vs without it", refs.Seconds, plain.Seconds,
            refs.Seconds / plain.Seconds, "<= 1.5x", refs.Seconds / plain.Seconds <= 1.5);
        // Memory per result with references, as without them: W5's 16.8 million calls.
        const std::size_t results = ((64u << 20) - 0x40) / 4;
        const std::size_t smallResults = ((1u << 20) - 0x40) / 4;
        const auto [big, small] = ProcessesSideBySide(1, search("w5.z64", "w5.cod", {"--refs"}),
                                                      search("w5small.z64", "w5.cod", {"--refs"}));
        const double perResult =
            double(big.PeakKiB - small.PeakKiB) * 1024 / double(results - smallResults);
        char bytes[32];
        std::snprintf(bytes, sizeof bytes, "%.1f bytes a result", perResult);
        Add("peak memory, callsite64-cli search --refs, 16.8 million results vs 262,128 (the "
            "first 1 MiB), per result",
            0, 0, perResult / 40, "<= 40 bytes a result", perResult <= 40,
            Kib(big.PeakKiB) + ", " + bytes, Kib(small.PeakKiB));
        std::remove(W("cli-a.out").c_str());
        std::remove(W("cli-b.out").c_str());
    }
    if (Wanted("cli.select")) {
        // 1,000 distinct names of W1's table, every tenth row of the file.
        std::vector<std::string> selected = search("w1.z64", "w1.cod");
        std::set<std::string> names;
        std::istringstream cod(ReadAll(W("w1.cod")));
        std::string line;
        for (std::size_t i = 0; std::getline(cod, line); ++i) {
            if (i % 10 == 0) {
                const std::string name =
                    line.substr(line.find(',') + 1, line.find('\r') - line.find(',') - 1);
                selected.insert(selected.end(), {"--symbol", name});
                names.insert(name);
            }
        }
        std::size_t expected = 0;
        for (const std::string& row : w1Rows)
            expected += names.count(row.substr(0, row.find('\t')));
        Expect(names.size() == 1000, "1,000 distinct names");
        const auto [some, all] = ProcessesSideBySide(runs, selected, text);
        Expect(LineCount(W("cli-a.out")) == expected, "the rows of the 1,000 selected symbols");
        Add("callsite64-cli search W1 with --symbol given 1,000 times vs all rows", some.Seconds,
            all.Seconds, some.Seconds / all.Seconds, "<= 1.3x", some.Seconds / all.Seconds <= 1.3);
    }
    if (Wanted("cli.decompress")) {
        const auto [unpacking, plain] = ProcessesSideBySide(
            runs, search("w6.z64", "w6.cod", {"--decompress"}), search("w6.z64", "w6.cod"));
        Expect(LineCount(W("cli-a.out")) > LineCount(W("cli-b.out")), "W6's blocks hold calls");
        Add("callsite64-cli search --decompress, 64 MiB with 30 MiB of Yaz0, Yay0 and MIO0 "
            "blocks, 10,000 symbols, vs the plain search",
            unpacking.Seconds, plain.Seconds, unpacking.Seconds / plain.Seconds, "<= 3x",
            unpacking.Seconds / plain.Seconds <= 3);
        // Each of W7's 600,000 blocks is a part of the pass: the targets of the parts laid out in
        // buckets must not cost the parts times the buckets.
        const std::vector<std::string> targets = {Cli, "targets", W("w7.z64"), "--decompress"};
        const auto [counted, searched] =
            ProcessesSideBySide(runs, targets, search("w7.z64", "w7.cod", {"--decompress"}));
        Expect(LineCount(W("cli-a.out")) == 2 && LineCount(W("cli-b.out")) == 600000 + 1048560,
               "W7's targets and call sites");
        Add("callsite64-cli targets --decompress vs search --decompress, 600,000 small blocks "
            "(W7)",
            counted.Seconds, searched.Seconds, counted.Seconds / searched.Seconds, "<= 2x",
            counted.Seconds / searched.Seconds <= 2);
        Add("callsite64-cli targets --decompress vs search --decompress, 600,000 small blocks "
            "(W7): peak memory",
            0, 0, double(counted.PeakKiB) / double(searched.PeakKiB), "<= 2x",
            counted.PeakKiB <= 2 * searched.PeakKiB, Kib(counted.PeakKiB), Kib(searched.PeakKiB));
    }
    if (Wanted("cli.targets")) {
        // With its symbol file, which names the targets it holds.
        const auto [targets, one] = ProcessesSideBySide(
            runs, {Cli, "targets", W("w1.z64"), W("w1.cod")}, search("w1.z64", "w2.cod"));
        Add("callsite64-cli targets W1 with its 10,000-symbol file vs search W2 (1 symbol)",
            targets.Seconds, one.Seconds, targets.Seconds / one.Seconds, "<= 2x",
            targets.Seconds / one.Seconds <= 2);
        // The targets' bytes written by cat, against cat of nothing.
        std::filesystem::copy_file(W("cli-a.out"), W("w1-targets.out"),
                                   std::filesystem::copy_options::overwrite_existing);
        const auto [catTargets, catNothing] =
            ProcessesSideBySide(runs, {"/bin/cat", W("w1-targets.out")}, {"/bin/cat", "/dev/null"});
        Add("cat of that targets output (8.6 MB) into a file vs of nothing: the bytes alone",
            catTargets.Seconds, catNothing.Seconds, catTargets.Seconds / catNothing.Seconds,
            "reference", true);
    }
    if (Wanted("cli.peer")) {
        // The plain one-thread program (bench/peers/plain_search.c): the same rows, in file order.
        for (const auto& [image, target, most] :
             {std::tuple{"small.z64", "<= 1.2x", 1.2}, {"w1.z64", "<= 0.5x", 0.5}}) {
            const auto [cli, peer] = ProcessesSideBySide(runs, search(image, "w1.cod"),
                                                         {PlainPeer, W(image), W("w1.cod")});
            Expect(SortedLines(ReadAll(W("cli-a.out"))) == SortedLines(ReadAll(W("cli-b.out"))),
                   std::string("the plain program's rows of ") + image);
            Add(std::string("callsite64-cli search ") +
                    (image == std::string("w1.z64") ? "W1 (64 MiB" : "a 1 MiB image (small.z64") +
                    ", 10,000 symbols) vs a plain one-thread C program (hash of the call words, "
                    "printf)",
                cli.Seconds, peer.Seconds, cli.Seconds / peer.Seconds, target,
                cli.Seconds / peer.Seconds <= most);
        }
    }
    if (Wanted("cli.threads")) {
        // Both sides of these two do the same work, and their targets (2% and 5%) are within
        // what a median of a few runs moves by from run to run here: theirs are of more runs.
        const int sameWork = std::max(runs, 41);
        // One allowed processor: the same search as with one thread, both on processor 0.
        std::vector<std::string> pinned = {"/usr/bin/taskset", "-c", "0"};
        pinned.insert(pinned.end(), text.begin(), text.end());
        std::vector<std::string> one = pinned;
        one.insert(one.end(), {"-j", "1"});
        const auto [allowed, single] = ProcessesSideBySide(sameWork, pinned, one);
        Expect(ReadAll(W("cli-a.out")) == ReadAll(W("cli-b.out")), "the rows under one processor");
        Add("callsite64-cli search W1 under one allowed processor (taskset -c 0) vs -j 1 there",
            allowed.Seconds, single.Seconds, allowed.Seconds / single.Seconds, "<= 1.02x",
            allowed.Seconds / single.Seconds <= 1.02);
        // A batch of 200 images of 1 to 8 MiB (W1's first megabytes, each 25 times), as many at
        // once as the machine has processors, against the same with one thread a process.
        const std::string processors = std::to_string(std::thread::hardware_concurrency());
        std::ofstream list(W("batch.txt"), std::ios::binary);
        const std::string w1Bytes = ReadAll(W("w1.z64"));
        for (int i = 0; i < 200; ++i) {
            const std::string image = W(("w1_" + std::to_string(1 + i % 8) + "mib.z64").c_str());
            if (i < 8 && !std::filesystem::exists(image))
                std::ofstream(image, std::ios::binary) << w1Bytes.substr(0, (1 + i % 8) << 20);
            list << image << ' ' << W("w1.cod") << '\n';
        }
        list.close();
        const std::vector<std::string> xargs = {
            "/usr/bin/xargs", "-a", W("batch.txt"), "-P", processors, "-L", "1", Cli, "search"};
        std::vector<std::string> xargsOne = xargs;
        xargsOne.insert(xargsOne.end(), {"-j", "1"});
        const auto [batch, batchOne] = ProcessesSideBySide(sameWork, xargs, xargsOne);
        Expect(SortedLines(ReadAll(W("cli-a.out"))) == SortedLines(ReadAll(W("cli-b.out"))),
               "the batch's rows");
        Add("200 images of 1 to 8 MiB, xargs -P " + processors +
                " (one process an image, W1's symbols) vs the same with -j 1",
            batch.Seconds, batchOne.Seconds, batch.Seconds / batchOne.Seconds, "<= 1.05x",
            batch.Seconds / batchOne.Seconds <= 1.05);
    }
    if (Wanted("cli.sparse")) {
        // A 5 GiB file with a header and nothing else (sparse: it takes no disk), searched on the
        // threads, against cat reading it: their system time. The search asks the file system
        // where the holes are and reads none of them; cat copies 5 GiB of zeros. A dense image
        // (W1), which both read whole, is the reference row after it.
        const std::string sparse = W("sparse5g.z64");
        if (!std::filesystem::exists(sparse) ||
            std::filesystem::file_size(sparse) != (std::uint64_t{5} << 30)) {
            std::ofstream(sparse, std::ios::binary)
                << std::string("\x80\x37\x12\x40\0\0\0\x0F\x80\0\x04\0", 12);
            std::filesystem::resize_file(sparse, std::uint64_t{5} << 30);
        }
        const auto [searching, reading] = ProcessesSideBySide(5, search("sparse5g.z64", "w2.cod"),
                                                              {"/bin/cat", sparse}, "/dev/null");
        Add("system time, callsite64-cli search of a 5 GiB sparse file vs cat reading it",
            searching.SystemSeconds, reading.SystemSeconds,
            searching.SystemSeconds / reading.SystemSeconds, "<= 1.5x",
            searching.SystemSeconds / reading.SystemSeconds <= 1.5);
        const auto [searchingW1, readingW1] = ProcessesSideBySide(
            runs, search("w1.z64", "w2.cod"), {"/bin/cat", W("w1.z64")}, "/dev/null");
        Add("system time, callsite64-cli search W1 (64 MiB, no holes) vs cat reading it",
            searchingW1.SystemSeconds, readingW1.SystemSeconds,
            searchingW1.SystemSeconds / readingW1.SystemSeconds, "reference", true);
    }
    if (Wanted("cli.batch")) {
        // 400 images of 1 to 8 MiB with W1's symbols: one command for all of them against xargs
        // starting a process an image, as many at once as the machine has CPUs, each process on
        // the machine's threads or on one.
        std::vector<std::string> images;
        std::string list;
        for (int i = 0; i < 400; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "batch/image%03d.z64", i);
            images.push_back(W(name));
            list += W(name) + "\n";
        }
        std::ofstream(W("batch.list"), std::ios::binary) << list;
        const std::string cpus = std::to_string(Cpus());
        std::vector<std::string> one = {Cli, "search", "-s", W("w1.cod")};
        one.insert(one.end(), images.begin(), images.end());
        for (const bool oneThread : {false, true}) {
            std::vector<std::string> xargs = {
                "/usr/bin/xargs", "-a", W("batch.list"), "-P", cpus, "-n", "1", Cli,
                "search",         "-s", W("w1.cod")};
            if (oneThread)
                xargs.insert(xargs.end(), {"-j", "1"});
            const auto [ours, peer] = ProcessesSideBySide(runs, one, xargs);
            // The same rows: ours each after its image's path.
            tLines rows = SortedLines(ReadAll(W("cli-a.out")));
            for (std::string& row : rows)
                row.erase(0, row.find(".z64:") + 5);
            std::sort(rows.begin(), rows.end());
            Check("xargs, a process an image", rows, SortedLines(ReadAll(W("cli-b.out"))));
            Add("callsite64-cli search of 400 images of 1 to 8 MiB (W1's symbols) in one command "
                "vs xargs -P " +
                    cpus + " of a process an image" + (oneThread ? ", each with -j 1" : ""),
                ours.Seconds, peer.Seconds, ours.Seconds / peer.Seconds, "<= 1x",
                ours.Seconds <= peer.Seconds);
        }
        std::remove(W("cli-a.out").c_str());
        std::remove(W("cli-b.out").c_str());
    }
    if (Wanted("cli.onethread")) {
        // One image on one thread, the whole process, against the plain one-thread C program
        // (bench/peers/plain_search.c): what the command adds when there is nothing to share out.
        const auto [cli, peer] = ProcessesSideBySide(runs, search("w1.z64", "w1.cod", {"-j", "1"}),
                                                     {PlainPeer, W("w1.z64"), W("w1.cod")});
        Check("the plain one-thread program", SortedLines(ReadAll(W("cli-a.out"))),
              SortedLines(ReadAll(W("cli-b.out"))));
        Add("callsite64-cli search -j 1 W1 vs the plain one-thread C program (whole processes)",
            cli.Seconds, peer.Seconds, cli.Seconds / peer.Seconds, "<= 1.2x",
            cli.Seconds / peer.Seconds <= 1.2);
        std::remove(W("cli-a.out").c_str());
        std::remove(W("cli-b.out").c_str());
    }
    if (Wanted("cli.overlays")) {
        // W1's rows from a map of one segment (.main, from 0x1000 at 0x80000400 to the end), so
        // homed, against the same rows from the .cod with that segment given by hand: the same
        // output byte for byte, in CSV, which writes the segment and the candidates.
        const auto [map, cod] = ProcessesSideBySide(
            runs, search("w1.z64", "w1.map", {"--format", "csv"}),
            search("w1.z64", "w1.cod",
                   {"--format", "csv", "--segment", ".main=0x1000=0x80000400"}));
        Expect(LineCount(W("cli-a.out")) == w1Rows.size() + 1 &&
                   ReadAll(W("cli-a.out")) == ReadAll(W("cli-b.out")),
               "W1's rows from its one-segment map differ from those of its .cod");
        Add("callsite64-cli search W1 --format csv, its rows from a map of one segment vs the same "
            "rows from the .cod, the segment given",
            map.Seconds, cod.Seconds, map.Seconds / cod.Seconds, "<= 1.1x",
            map.Seconds / cod.Seconds <= 1.1);
        // And from the ELF file a build leaves (w1.elf: the image's code in .main, its symbol
        // table), of which only the headers and the symbols' sections are read.
        const auto [elf, cod2] = ProcessesSideBySide(
            runs, search("w1.z64", "w1.elf", {"--format", "csv"}),
            search("w1.z64", "w1.cod",
                   {"--format", "csv", "--segment", ".main=0x1000=0x80000400"}));
        Expect(ReadAll(W("cli-a.out")) == ReadAll(W("cli-b.out")),
               "W1's rows from its ELF differ from those of its .cod");
        Add("callsite64-cli search W1 --format csv, its rows from a 64 MB ELF of one section vs "
            "the same rows from the .cod, the segment given",
            elf.Seconds, cod2.Seconds, elf.Seconds / cod2.Seconds, "<= 1.1x",
            elf.Seconds / cod2.Seconds <= 1.1);
        // 1,000 overlays at one address with their map, against the same program linked flat
        // with its .cod (as generate-workloads makes them): 198,000 calls within the overlays
        // (one row each), 1,000 within the main segment and 100 from it into the overlay area
        // (1,000 candidates each, against one in the flat program).
        const auto [overlaid, flat] =
            ProcessesSideBySide(runs, search("ovl1000.z64", "ovl1000.map", {"--format", "csv"}),
                                search("ovlflat.z64", "ovlflat.cod", {"--format", "csv"}));
        Expect(LineCount(W("cli-a.out")) == 198000 + 1000 + 100 * 1000 + 1 &&
                   LineCount(W("cli-b.out")) == 198000 + 1000 + 100 + 1,
               "the rows of the overlaid program or of its flat twin");
        Add("callsite64-cli search --format csv, 32 MiB, 1,000 overlays at one address (map, "
            "100,000 functions) vs the same program linked flat (.cod)",
            overlaid.Seconds, flat.Seconds, overlaid.Seconds / flat.Seconds, "<= 1.5x",
            overlaid.Seconds / flat.Seconds <= 1.5);
        std::remove(W("cli-a.out").c_str());
        std::remove(W("cli-b.out").c_str());
    }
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
    Runner = (std::filesystem::path(argv[0]).parent_path() / "bench-run-process").string();
    PlainPeer = (std::filesystem::path(argv[0]).parent_path() / "plain-search").string();
    const int runs = 7;

    TAppState w1 = Loaded("w1.z64", "w1.cod");
    TAppState w1v = Loaded("w1.v64", "w1.cod");
    TAppState w2 = Loaded("w1.z64", "w2.cod");
    TAppState w3 = Loaded("w3.z64", "w3.cod");
    TAppState w4 = Loaded("w4.z64", "w4.cod");
    const tCallMatches w1Matches = Scan(w1);
    const tLines w1Rows = Rows(w1, w1Matches);
    Check("the V64 image", w1Rows, Rows(w1v, Scan(w1v)));
    std::fprintf(stderr, "W1: %zu results\n", w1Matches.size());

    if (Wanted("machine")) {
        // What this machine charges for memory a process has not had before: the first write to
        // each page of 8 MiB just mapped, against writing the same pages again.
        constexpr std::size_t Bytes = std::size_t{8} << 20;
        std::vector<double> first, again;
        for (int i = 0; i < runs; ++i) {
            void* p =
                ::mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            Expect(p != MAP_FAILED, "8 MiB mapped");
            volatile char* bytes = static_cast<char*>(p);
            const auto touch = [&] {
                for (std::size_t at = 0; at < Bytes; at += 4096)
                    bytes[at] = 1;
            };
            first.push_back(Seconds(touch));
            again.push_back(Seconds(touch));
            ::munmap(p, Bytes);
        }
        const double pages = double(Bytes / 4096);
        Add("the first write to each 4 KiB page of 8 MiB just mapped vs writing them again", 0, 0,
            Median(first) / Median(again), "reference", true,
            std::to_string(Median(first) / pages * 1e6).substr(0, 4) + " us a page",
            std::to_string(Median(again) / pages * 1e6).substr(0, 4) + " us a page");
    }
    if (Wanted("scan")) {
        const auto [scan, floor] = SideBySide(
            runs, [&] { Scan(w1); }, [&] { Floor(w1.RomInfo); });
        Add("ScanRom W1 (64 MiB, 10,000 symbols) vs the floor", scan, floor, scan / floor,
            "<= 1.5x", scan / floor <= 1.5);
        const auto [scanV, floorV] = SideBySide(
            runs, [&] { Scan(w1v); }, [&] { Floor(w1v.RomInfo); });
        Add("ScanRom W1 in V64 order vs the floor in V64 order", scanV, floorV, scanV / floorV,
            "<= 1.5x", scanV / floorV <= 1.5);
        // Symbols whose words share few bits: the bitmap's path. Sharing only the opcode's bits,
        // one random word in 32 passes the first test (one in 1,000 for W1), hence 2x.
        Check("the naive loop on W4's first 1 MiB", Rows(w4, InFirst(Scan(w4), 1u << 20)),
              Rows(w4, NaiveScan(w4, 1u << 20)));
        const auto [scanSpread, floorSpread] = SideBySide(
            runs, [&] { Scan(w4); }, [&] { Floor(w4.RomInfo); });
        Add("ScanRom W4 (64 MiB, 10,000 symbols over the whole address space) vs the floor",
            scanSpread, floorSpread, scanSpread / floorSpread, "<= 2x",
            scanSpread / floorSpread <= 2);
    }
    if (Wanted("scan")) {
        const auto [many, one] = SideBySide(
            runs, [&] { Scan(w1); }, [&] { Scan(w2); });
        Add("ScanRom W1 (10,000 symbols) vs W2 (1 symbol)", many, one, many / one, "<= 1.3x",
            many / one <= 1.3);
    }
    if (Wanted("scan")) {
        const std::size_t slice = 1u << 20;
        tCallMatches naive;
        const double tNaive = Median({Seconds([&] { naive = NaiveScan(w1, slice); }),
                                      Seconds([&] { naive = NaiveScan(w1, slice); }),
                                      Seconds([&] { naive = NaiveScan(w1, slice); })});
        Check("the naive loop", Rows(w1, InFirst(w1Matches, slice)), Rows(w1, naive));
        const double scaled = tNaive * double(64u << 20) / double(slice);
        const double scan = Median(
            {Seconds([&] { Scan(w1); }), Seconds([&] { Scan(w1); }), Seconds([&] { Scan(w1); })});
        Add("naive loop over every symbol, W1 (run on 1 MiB, scaled x64) vs ScanRom", scan, scaled,
            scaled / scan, ">= 1,000x faster", scaled / scan >= 1000);
    }
    if (Wanted("scan")) {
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
    if (Wanted("scan")) {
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
    if (Wanted("scan")) {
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
        if (!Wanted("symbols"))
            break;
        struct : TMessenger {
            void ShowMessage(const std::string&) override {}
        } quiet;
        TSortedRowList table, results;
        const std::string path = W(file);
        const auto [read, lines] = SideBySide(
            runs,
            [&] {
                // As Open COD reads it: into an emptied table.
                table.Clear();
                ReadSymbolFile(path, table, quiet);
            },
            [&] { ReadLines(path); });
        Add(std::string("ReadSymbolFile ") + file + " vs reading its lines", read, lines,
            read / lines, "<= 3x, same at both sizes", read / lines <= 3);
    }
    for (const auto& [file, format] : {std::pair{"sym100k.sym", tSymbolFormat::Pj64},
                                       {"sym100k_symbol_addrs.txt", tSymbolFormat::Splat},
                                       {"sym100k.nm", tSymbolFormat::Nm},
                                       {"sym100k.map", tSymbolFormat::Map}}) {
        if (!Wanted("symbols"))
            break;
        struct : TMessenger {
            void ShowMessage(const std::string&) override {}
        } quiet;
        const std::string path = W(file);
        {
            TSortedRowList table;
            ReadFormattedSymbolFile(path, format, table, quiet);
            if (table.Count() != 100000) {
                std::fprintf(stderr, "MISMATCH: %s does not give 100,000 rows\n", file);
                return 1;
            }
        }
        const auto readLines = [&] { ReadLines(path); };
        // Into a table, as the symbol table is read: a fresh one each time, made and emptied
        // outside the time measured.
        std::vector<double> tTable, tTableLines;
        for (int i = 0; i < runs; ++i) {
            TSortedRowList table;
            tTable.push_back(Seconds([&] { ReadFormattedSymbolFile(path, format, table, quiet); }));
            tTableLines.push_back(Seconds(readLines));
        }
        const double table = Median(tTable), tableLines = Median(tTableLines);
        Add(std::string("ReadFormattedSymbolFile ") + file + " (" +
                std::string(SymbolFormatTitle(format)) + ") into a table vs reading its lines",
            table, tableLines, table / tableLines, "<= 3x", table / tableLines <= 3);
    }
    if (Wanted("unpack")) {
        // A large block of code in each format, unpacked into a buffer kept from run to run (as
        // FindBlocks keeps its own), against summing the same number of bytes.
        const std::vector<std::uint8_t> code = MipsLikeCode(32u << 20, 64);
        std::vector<std::uint8_t> out;
        const std::pair<tContainer,
                        std::vector<std::uint8_t> (*)(std::span<const std::uint8_t>, tPackStats*)>
            packers[] = {{tContainer::Yaz0, PackYaz0},
                         {tContainer::Yay0, PackYay0},
                         {tContainer::MIO0, PackMIO0}};
        for (const auto& [format, pack] : packers) {
            const std::string name(ContainerName(format));
            const std::vector<std::uint8_t> packed = pack(code, nullptr);
            if (!UnpackAt(packed, 0, out) || out != code) {
                std::fprintf(stderr, "MISMATCH: the %s block does not unpack to its code\n",
                             name.c_str());
                return 1;
            }
            const auto [unpack, sum] = SideBySide(
                runs, [&] { UnpackAt(packed, 0, out); },
                [&] { Sink = Sum(code.data(), code.size()); });
            const double mbs = double(code.size()) / 1e6 / unpack;
            char text[64];
            std::snprintf(text, sizeof text, "%s (%.0f MB/s)", Ms(unpack).c_str(), mbs);
            Add("UnpackAt " + name + ", 32 MiB of MIPS-like code (packed to " +
                    std::to_string(packed.size() * 100 / code.size()) +
                    "%) vs summing 32 MiB in memory",
                unpack, sum, unpack / sum, ">= 200 MB/s", mbs >= 200, text);
        }

        // The blocks of W1 as the blocks command finds them, from the file on the threads,
        // against reading the file through.
        std::size_t found = 0;
        std::vector<std::uint8_t> buffer(1 << 20);
        const auto [find, readW1] = SideBySide(
            runs, [&] { found = w1.FindImageBlocks().size(); },
            [&] {
                std::ifstream in(W("w1.z64"), std::ios::binary);
                std::uint32_t sum = 0;
                while (in.read(reinterpret_cast<char*>(buffer.data()),
                               static_cast<std::streamsize>(buffer.size())) ||
                       in.gcount() > 0)
                    sum += Sum(buffer.data(), static_cast<std::size_t>(in.gcount()));
                Sink = sum;
            });
        std::fprintf(stderr, "W1: %zu compressed blocks\n", found);
        Add("FindImageBlocks W1 (64 MiB from the file, no blocks) vs reading and summing it", find,
            readW1, find / readW1, "<= 2x", find / readW1 <= 2);
    }
    if (Wanted("window")) {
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
    if (Wanted("cli.memory")) {
        const long big = PeakKiB({Cli, "search", W("w1.z64"), W("w2.cod")});
        const long small = PeakKiB({Cli, "search", W("small.z64"), W("w2.cod")});
        Add("peak memory, W2 (64 MiB, 1 symbol) vs the same on a 1 MiB image", 0, 0,
            double(big) / double(small), "<= 1.2x", double(big) / small <= 1.2,
            std::to_string(big) + " KiB", std::to_string(small) + " KiB");
    }

    // Whole processes vary more from run to run on a shared machine than work in this process
    // does (start-up, threads, page faults): their medians are of more runs.
    const int processRuns = 21;
    CliFigures(processRuns, w1, w1Rows);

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
    // The table first, whole, when both streams go to one file.
    std::fflush(stdout);
    if (!all)
        std::fprintf(stderr, "Some targets were missed.\n");
    return all ? 0 : 1;
}

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/InputFile.h"
#include "symbols/SymbolReaders.h"

using namespace symbol_lines;

namespace {

bool EndsWithBss(std::string_view name) {
    if (name.size() < 3)
        return false;
    const std::string_view tail = name.substr(name.size() - 3);
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(tail[0]) == 'b' && lower(tail[1]) == 's' && lower(tail[2]) == 's';
}

bool IsTextSection(std::string_view name) {
    return Is(name, ".text") || StartsWith(name, ".text.");
}

// Reads a map from its memory-map part on. Output sections start in the first column, input
// sections after one space; a name too long for its column stands alone, with the address and
// the rest on the next line.
//
// A reader may begin at a line that begins an output section, or one that begins an input
// section when told that the output section is not known (`outputKnown` false): the lines
// before it play no part, but for the output section, whose rows until the next output section
// go to the sink's InheritedFunction, to be homed later.
template <typename Sink> class TMapReader {
public:
    TMapReader(Sink& sink, TMessenger& messenger, std::vector<tMapSegment>& segments,
               bool outputKnown = true)
        : sink_(sink), messenger_(messenger), segments_(segments), outputKnown_(outputKnown) {}

    bool OutputKnown() const { return outputKnown_; }
    const std::string& Output() const { return output_; }

    void Line(std::string_view line, std::uint64_t number) {
        number_ = number;
        if (IsBlank(line)) {
            pending_ = tPending::None;
            return;
        }
        std::array<std::string_view, 6> f;
        const std::size_t n = SplitFields(line, f);
        if (!IsSpace(line[0])) {
            // An output section, or LOAD, OUTPUT(...) and the like.
            inText_ = false;
            pending_ = tPending::None;
            output_.clear();
            outputKnown_ = true;
            if (n == 1) {
                pending_ = tPending::Output;
                // Kept as a copy: the line it lies in may be gone with the next.
                pendingName_.assign(f[0]);
            } else if (HasHexPrefix(f[1])) {
                OutputSection(line, f[0], f, 1, n);
            }
            return;
        }
        if (line[0] == ' ' && line.size() > 1 && !IsSpace(line[1])) {
            // An input section, a fill or an input section pattern.
            pending_ = tPending::None;
            inText_ = false;
            if (f[0][0] == '*')
                return;
            if (n == 1) {
                pending_ = tPending::Input;
                inText_ = IsTextSection(f[0]);
            } else if (HasHexPrefix(f[1])) {
                std::uint32_t address, size;
                if (n < 3 || !ParsePrefixedAddress(f[1], address) || !ParsePrefixedHex(f[2], size))
                    return ShowInvalid(messenger_, number_, line);
                inText_ = IsTextSection(f[0]);
            }
            return;
        }
        // The address of a symbol, an assignment, or the rest of a wrapped section line.
        if (!HasHexPrefix(f[0]))
            return;
        std::uint32_t address;
        if (!ParsePrefixedAddress(f[0], address))
            return ShowInvalid(messenger_, number_, line);
        if (FindByte(line, '=') != std::string_view::npos)
            return;
        if (n == 1)
            return ShowInvalid(messenger_, number_, line);
        if (HasHexPrefix(f[1])) {
            std::uint32_t size;
            if (!ParsePrefixedHex(f[1], size))
                return ShowInvalid(messenger_, number_, line);
            if (pending_ == tPending::Output)
                OutputSection(line, pendingName_, f, 0, n);
            pending_ = tPending::None;
            return;
        }
        pending_ = tPending::None;
        if (n != 2)
            return ShowInvalid(messenger_, number_, line);
        if (inText_) {
            if constexpr (requires { sink_.InheritedFunction(address, f[1]); })
                if (!outputKnown_)
                    return sink_.InheritedFunction(address, f[1]);
            if (output_.empty())
                sink_.Function(address, f[1]);
            else
                sink_.FunctionIn(address, f[1], output_);
        }
    }

private:
    enum class tPending { None, Output, Input };

    // f[at] is the address, f[at + 1] the size, then perhaps "load address ADDR".
    template <std::size_t N>
    void OutputSection(std::string_view line, std::string_view name,
                       const std::array<std::string_view, N>& f, std::size_t at, std::size_t n) {
        tMapSegment s;
        output_.assign(name);
        if (n < at + 2 || !ParsePrefixedAddress(f[at], s.RamAddress) ||
            !ParsePrefixedHex(f[at + 1], s.Size))
            return ShowInvalid(messenger_, number_, line);
        if (n < at + 5 || f[at + 2] != "load" || f[at + 3] != "address")
            return;
        if (!ParsePrefixedAddress(f[at + 4], s.RomOffset))
            return ShowInvalid(messenger_, number_, line);
        if (s.Size == 0 || EndsWithBss(name))
            return;
        s.Name = std::string(name);
        segments_.push_back(std::move(s));
    }

    Sink& sink_;
    TMessenger& messenger_;
    std::vector<tMapSegment>& segments_;
    tPending pending_ = tPending::None;
    std::string pendingName_;
    std::uint64_t number_ = 0; // of the line being read
    std::string output_;       // the output section whose lines these are: the rows' home
    bool outputKnown_;         // output_ is, or the lines before the first ones read hold it
    bool inText_ = false;
};

// The rows and messages of a map's lines before its heading, kept aside.
class TEarlyRows {
public:
    void Function(std::uint32_t address, std::string_view name) {
        rows_.push_back({address, std::string(name), {}});
    }
    void FunctionIn(std::uint32_t address, std::string_view name, std::string_view segment) {
        rows_.push_back({address, std::string(name), {std::string(segment), std::nullopt, 0}});
    }
    void Replay(TSymbolRows& rows) {
        for (tEarlyRow& row : rows_)
            rows.Function(row.Address, row.Name, std::move(row.Home));
    }

private:
    struct tEarlyRow {
        std::uint32_t Address;
        std::string Name;
        tRowHome Home;
    };
    std::vector<tEarlyRow> rows_;
};

class TMessageList : public TMessenger {
public:
    std::vector<std::pair<std::uint64_t, std::string>> Messages; // line 0: none
    void ShowMessage(const std::string& text) override { Messages.emplace_back(0, text); }
    void ShowLineMessage(std::uint64_t line, const std::string& text) override {
        Messages.emplace_back(line, text);
    }
};

// The line from which a map is read.
bool IsMemoryMapHeading(std::string_view line) {
    return !line.empty() && line[0] == 'L' && Is(TrimRight(line), "Linker script and memory map");
}

// Whether a reader may begin at `line`: one in the first column begins an output section (or
// another of the lines that end one), one after a single space an input section; either sets all
// that the reader keeps from line to line but, for an input section, the output section.
bool BeginsSection(std::string_view line) {
    return !line.empty() &&
           (!IsSpace(line[0]) || (line[0] == ' ' && line.size() > 1 && !IsSpace(line[1])));
}

// What the lines of one part of a map give, kept until the parts before it are in: its rows and
// messages in line order, its segments, and what the parts after it take from it.
class TMapPart : public TMessenger {
public:
    static constexpr std::uint32_t InheritedHome = UINT32_MAX;
    struct tRow {
        std::uint32_t Address;
        std::uint32_t Home; // 0: none; InheritedHome: the output section before the part; or
                            // k for Homes[k - 1]
        std::size_t NameAt; // in Names
        std::size_t NameSize;
    };
    struct tMessage {
        std::uint64_t Line; // within the part, from 1; 0: none
        std::string Text;
        std::size_t RowsBefore;
    };

    std::string Names; // the rows' names, one after the other
    std::vector<tRow> Rows;
    std::vector<std::string> Homes; // each run of rows in one output section names it once
    std::vector<tMessage> Messages;
    std::vector<tMapSegment> Segments;
    std::uint64_t Lines = 0; // the lines of the part
    // Where in the lists the first "Linker script and memory map" line of the part came.
    bool Heading = false;
    std::size_t HeadingRows = 0, HeadingMessages = 0, HeadingSegments = 0;
    // The input ends in this part: at the end of the file, at a Ctrl-Z or at a failure to read.
    bool Ended = false;
    std::exception_ptr Failure;
    // The output section at the part's end, unless the part has none of its own.
    bool OutputKnown = false;
    std::string Output;

    void Function(std::uint32_t address, std::string_view name) { Add(address, name, 0); }
    void FunctionIn(std::uint32_t address, std::string_view name, std::string_view segment) {
        if (Homes.empty() || Homes.back() != segment)
            Homes.emplace_back(segment);
        Add(address, name, static_cast<std::uint32_t>(Homes.size()));
    }
    void InheritedFunction(std::uint32_t address, std::string_view name) {
        Add(address, name, InheritedHome);
    }
    void ShowMessage(const std::string& text) override {
        Messages.push_back({0, text, Rows.size()});
    }
    void ShowLineMessage(std::uint64_t line, const std::string& text) override {
        Messages.push_back({line, text, Rows.size()});
    }
    void MarkHeading() {
        Heading = true;
        HeadingRows = Rows.size();
        HeadingMessages = Messages.size();
        HeadingSegments = Segments.size();
    }

    // Stages rows [from, to) into `rows`; `before` is the output section before the part.
    void StageRows(TSymbolRows& rows, std::size_t from, std::size_t to,
                   const std::string& before) const {
        for (std::size_t i = from; i < to; ++i) {
            const tRow& r = Rows[i];
            const std::string_view name(Names.data() + r.NameAt, r.NameSize);
            if (r.Home == 0 || (r.Home == InheritedHome && before.empty()))
                rows.Function(r.Address, name);
            else
                rows.FunctionIn(r.Address, name,
                                r.Home == InheritedHome ? before : Homes[r.Home - 1]);
        }
    }
    void Show(const tMessage& m, std::uint64_t linesBefore, TMessenger& messenger) const {
        if (m.Line != 0)
            messenger.ShowLineMessage(linesBefore + m.Line, m.Text);
        else
            messenger.ShowMessage(m.Text);
    }

private:
    void Add(std::uint32_t address, std::string_view name, std::uint32_t home) {
        Rows.push_back({address, home, Names.size(), name.size()});
        Names.append(name);
    }
};

// Reads the part of a map that begins at the first line that BeginsSection at or after `cut`
// (or, for the first part, at `cut` itself) and ends before the first such line at or after
// `nextCut`, or where the input ends. Every line of the file lies in exactly one part: the part
// before this one reads on until this one's first line. A failure is kept in the part.
void ReadMapPart(TInputFile& file, TLineReader& lines, std::uint64_t cut, std::uint64_t nextCut,
                 bool first, TMapPart& part) {
    try {
        std::string_view line;
        if (first) {
            lines.Restart(file, cut);
            if (!lines.Next(line))
                return void(part.Ended = true);
        } else {
            // Read from the byte before the cut, the first line is the end of one that begins
            // before the cut (an empty one when that byte ends a line): the part before reads it.
            lines.Restart(file, cut - 1);
            do
                if (!lines.Next(line))
                    return void(part.Ended = true);
            while (lines.Number() == 1 || !BeginsSection(line));
        }
        const std::uint64_t before = lines.Number() - 1;
        TMapReader<TMapPart> reader(part, part, part.Segments, first);
        for (;;) {
            if (lines.OffsetOf(line) >= nextCut && BeginsSection(line))
                break;
            if (!part.Heading && IsMemoryMapHeading(line))
                part.MarkHeading();
            reader.Line(line, lines.Number() - before);
            part.Lines = lines.Number() - before;
            if (!lines.Next(line)) {
                part.Ended = true;
                break;
            }
        }
        part.OutputKnown = reader.OutputKnown();
        part.Output = reader.Output();
    } catch (...) {
        part.Failure = std::current_exception();
        part.Ended = true;
    }
}

// Joins the parts, taken in order, as reading the file line by line gives them (see
// ReadMapLines): from the part with the heading on, each part's rows and messages go out as it
// comes; the parts before it are kept, since without a heading they are the result.
class TMapJoin {
public:
    TMapJoin(std::vector<TMapPart>& parts, TSymbolRows& rows, TMessenger& messenger,
             std::vector<tMapSegment>& segments)
        : parts_(parts), rows_(rows), messenger_(messenger), segments_(segments) {}

    // Takes the next part; false once the input has ended, when no later part is wanted.
    bool Take() {
        TMapPart& part = parts_[taken_++];
        if (heading_ || part.Heading) {
            const bool first = !heading_;
            heading_ = true;
            std::size_t row = first ? part.HeadingRows : 0;
            for (std::size_t m = first ? part.HeadingMessages : 0; m < part.Messages.size(); ++m) {
                part.StageRows(rows_, row, part.Messages[m].RowsBefore, output_);
                row = part.Messages[m].RowsBefore;
                part.Show(part.Messages[m], lines_, messenger_);
            }
            part.StageRows(rows_, row, part.Rows.size(), output_);
            AddSegments(part, first ? part.HeadingSegments : 0);
            if (part.Failure)
                std::rethrow_exception(part.Failure);
            Passed(part);
        }
        lines_ += part.Lines;
        return !part.Ended;
    }

    // After the last part taken: without a heading, the rows of all the lines, then their
    // messages, then their segments; nothing on a failure.
    void Finish() {
        if (heading_)
            return;
        for (std::size_t p = 0; p < taken_; ++p)
            if (parts_[p].Failure)
                std::rethrow_exception(parts_[p].Failure);
        for (std::size_t p = 0; p < taken_; ++p) {
            parts_[p].StageRows(rows_, 0, parts_[p].Rows.size(), output_);
            Passed(parts_[p]);
        }
        std::uint64_t lines = 0;
        for (std::size_t p = 0; p < taken_; ++p) {
            for (const TMapPart::tMessage& m : parts_[p].Messages)
                parts_[p].Show(m, lines, messenger_);
            lines += parts_[p].Lines;
        }
        for (std::size_t p = 0; p < taken_; ++p)
            AddSegments(parts_[p], 0);
    }

private:
    void Passed(const TMapPart& part) {
        if (part.OutputKnown)
            output_ = part.Output;
    }
    void AddSegments(TMapPart& part, std::size_t from) {
        segments_.insert(
            segments_.end(),
            std::make_move_iterator(part.Segments.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(part.Segments.end()));
    }

    std::vector<TMapPart>& parts_;
    TSymbolRows& rows_;
    TMessenger& messenger_;
    std::vector<tMapSegment>& segments_;
    std::size_t taken_ = 0;
    bool heading_ = false;
    std::uint64_t lines_ = 0; // the lines of the parts taken
    std::string output_;      // the output section at the end of the parts taken
};

} // namespace

bool IsMapHeading(std::string_view line) {
    const std::string_view t = TrimRight(line);
    return Is(t, "Linker script and memory map") || Is(t, "Memory Configuration");
}

void ReadMapLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger,
                  std::vector<tMapSegment>& segments) {
    // The discarded input sections come before the memory map, so the map is read from after its
    // heading. Until the heading comes, what the lines give is kept aside: it is dropped when the
    // heading comes, and is the result when it never does.
    TEarlyRows earlyRows;
    TMessageList earlyMessages;
    std::vector<tMapSegment> earlySegments;
    TMapReader<TEarlyRows> early(earlyRows, earlyMessages, earlySegments);
    std::string_view line;
    bool heading = false;
    while (!heading && lines.Next(line)) {
        heading = IsMemoryMapHeading(line);
        if (!heading)
            early.Line(line, lines.Number());
    }
    if (!heading) {
        earlyRows.Replay(rows);
        for (const auto& [number, message] : earlyMessages.Messages)
            if (number != 0)
                messenger.ShowLineMessage(number, message);
            else
                messenger.ShowMessage(message);
        segments.insert(segments.end(), std::make_move_iterator(earlySegments.begin()),
                        std::make_move_iterator(earlySegments.end()));
        return;
    }
    TMapReader<TSymbolRows> reader(rows, messenger, segments);
    while (lines.Next(line))
        reader.Line(line, lines.Number());
}

void ReadMapFile(TInputFile& file, TSymbolRows& rows, TMessenger& messenger,
                 std::vector<tMapSegment>& segments, TItemRunner* runner,
                 const tMapPartSizes& sizes) {
    const std::uint64_t begin = file.Position();
    const std::uint64_t size = file.Size() > 0 ? static_cast<std::uint64_t>(file.Size()) : 0;
    const std::uint64_t bytes = size > begin ? size - begin : 0;
    const unsigned threads = runner ? runner->Threads() : 1;
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::uint64_t{threads} * sizes.PartsPerThread,
                                bytes / std::max<std::uint64_t>(sizes.PartBytes, 1)));
    if (threads < 2 || !file.ReadsAt() || bytes < sizes.ParallelBytes || count < 2) {
        TLineReader lines(file);
        return ReadMapLines(lines, rows, messenger, segments);
    }
    // The parts are cut at even offsets; each begins at the first line from its cut on that a
    // reader can begin at. The last reads to the end of the file, however long it is by then.
    // The other threads read parts in order; the calling thread joins them in order as they
    // come, so that the rows and messages go out on it, reading a part itself when it comes to
    // one that no other thread has begun.
    std::vector<TMapPart> parts(count);
    std::vector<std::optional<TLineReader>> readers(threads);
    std::atomic<std::size_t> next = 0; // the first part no thread has begun
    std::atomic<bool> stop = false;    // no more parts are wanted
    std::mutex mutex;
    std::condition_variable done;
    std::vector<char> made(count, 0); // under `mutex`
    const auto make = [&](std::size_t p, unsigned worker) {
        try {
            const std::uint64_t cut = begin + bytes * p / count;
            const std::uint64_t nextCut =
                p + 1 < count ? begin + bytes * (p + 1) / count : UINT64_MAX;
            if (!readers[worker])
                readers[worker].emplace(file, cut);
            ReadMapPart(file, *readers[worker], cut, nextCut, p == 0, parts[p]);
        } catch (...) {
            parts[p].Failure = std::current_exception();
            parts[p].Ended = true;
        }
        {
            std::lock_guard lock(mutex);
            made[p] = 1;
        }
        done.notify_all();
    };
    TMapJoin join(parts, rows, messenger, segments);
    bool joined = false;
    const auto joinAll = [&] {
        joined = true;
        try {
            for (std::size_t p = 0; p < count; ++p) {
                std::size_t untaken = p;
                if (next.compare_exchange_strong(untaken, p + 1)) {
                    make(p, 0);
                } else {
                    std::unique_lock lock(mutex);
                    done.wait(lock, [&] { return made[p] != 0; });
                }
                if (!join.Take())
                    break;
            }
        } catch (...) {
            stop = true;
            throw;
        }
        stop = true;
    };
    runner->Run(std::min<std::size_t>(threads, count), [&](std::size_t, unsigned worker) {
        if (worker == 0) {
            if (!joined)
                joinAll();
            return;
        }
        for (std::size_t p; !stop && (p = next.fetch_add(1)) < count;)
            make(p, worker);
    });
    if (!joined)
        joinAll();
    join.Finish();
}

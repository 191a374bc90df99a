#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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
template <typename Sink> class TMapReader {
public:
    TMapReader(Sink& sink, TMessenger& messenger, std::vector<tMapSegment>& segments)
        : sink_(sink), messenger_(messenger), segments_(segments) {}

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
            if (output_.empty())
                sink_.Function(address, f[1]);
            else
                sink_.Function(address, f[1], tRowHome{output_, std::nullopt, 0});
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
    bool inText_ = false;
};

// The rows and messages of a map's lines before its heading, kept aside.
class TEarlyRows {
public:
    void Function(std::uint32_t address, std::string_view name, tRowHome home = {}) {
        rows_.push_back({address, std::string(name), std::move(home)});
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
        heading = Is(TrimRight(line), "Linker script and memory map");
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

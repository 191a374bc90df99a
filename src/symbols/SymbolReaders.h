#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "symbols/ItemRunner.h"
#include "symbols/LineFields.h"
#include "symbols/LineReader.h"
#include "symbols/SortedRowList.h"
#include "symbols/SymbolRecords.h"

// What the reader of each symbol file format shares with the others and with the detection; each
// format's reader lives in a file of its own.

// Where the readers put their function rows: into a symbol table, the offset text of the address
// as the caption and the name as the detail. A row with a home is tagged k + 1 for homes[k].
class TSymbolRows {
public:
    TSymbolRows(TSortedRowList& table, std::vector<tKeptHome>& homes,
                std::vector<std::string>& names)
        : table_(table), homes_(homes), names_(names) {}
    // Room for `rows` more rows and their homes; room that is not used is never touched.
    void Reserve(std::size_t rows) {
        table_.Reserve(rows);
        homes_.reserve(homes_.size() + rows);
    }
    void Function(std::uint32_t address, std::string_view name) {
        table_.Stage(TCaptionCollator::tOffsetOf{address}, name);
    }
    void Function(std::uint32_t address, std::string_view name, tRowHome home) {
        if (home.Empty())
            return Function(address, name);
        Homed(address, name,
              {NameOf(home.Segment), home.Size,
               home.RomOffset ? *home.RomOffset : tKeptHome::NoRomOffset});
    }
    // The same with a home that is a segment's name alone (not empty), as a map's rows have.
    void FunctionIn(std::uint32_t address, std::string_view name, std::string_view segment) {
        Homed(address, name, {NameOf(segment), 0, tKeptHome::NoRomOffset});
    }

private:
    // Stages the row tagged with its home, kept as the next of homes_.
    void Homed(std::uint32_t address, std::string_view name, const tKeptHome& home) {
        homes_.push_back(home);
        table_.Stage(TCaptionCollator::tOffsetOf{address}, name,
                     static_cast<std::uint32_t>(homes_.size()));
    }

    // The number of a segment's name; the names of a file come in runs, and are few.
    std::uint32_t NameOf(std::string_view name) {
        if (name.empty())
            return 0;
        if (last_ != 0 && names_[last_ - 1] == name)
            return last_;
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name)
                return last_ = static_cast<std::uint32_t>(i + 1);
        names_.emplace_back(name);
        return last_ = static_cast<std::uint32_t>(names_.size());
    }

    TSortedRowList& table_;
    std::vector<tKeptHome>& homes_;
    std::vector<std::string>& names_;
    std::uint32_t last_ = 0;
};

inline void ShowInvalid(TMessenger& messenger, std::uint64_t number, std::string_view line) {
    messenger.ShowLineMessage(number, std::string(InvalidSymbolPrefix).append(line));
}

// One line of a Project64, splat or nm file as its reader takes it. A line of the format's shape
// with a number that does not fit 32 bits is TooLarge: invalid, yet it tells its format.
enum class tLineKind { Function, Other, Skipped, Invalid, TooLarge };

struct tSymbolLine {
    tLineKind Kind = tLineKind::Invalid;
    std::uint32_t Address = 0;
    std::string_view Name; // part of the line
    // splat's `rom:`, `size:` and `segment:` attributes, where the line has them.
    std::optional<std::uint64_t> RomOffset;
    std::uint32_t Size = 0;
    std::string_view Segment;
};

// Each takes one line that is not blank (blank lines are skipped before). A line must have
// TLineReader::Padding readable bytes after its end.
tSymbolLine ParsePj64Line(std::string_view line);
tSymbolLine ParseSplatLine(std::string_view line);
tSymbolLine ParseNmLine(std::string_view line);

// The shape of an nm line for detection: a defined symbol, or an undefined one as nm prints it
// (a blank address of 8 or 16 characters, a space, the letter, the name).
bool LooksLikeNm(std::string_view line);

// "Linker script and memory map" or "Memory Configuration", blanks after it allowed.
bool IsMapHeading(std::string_view line);

// The lines of a Project64, splat or nm file, each taken by `parse`: a function line gives a row,
// an invalid one a message, the others nothing.
template <typename Parse>
void ReadParsedLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger, Parse parse) {
    std::string_view line;
    while (lines.Next(line)) {
        if (symbol_lines::IsBlank(line))
            continue;
        const tSymbolLine p = parse(line);
        if (p.Kind == tLineKind::Function) {
            if (p.RomOffset || p.Size != 0 || !p.Segment.empty())
                rows.Function(p.Address, p.Name, {std::string(p.Segment), p.RomOffset, p.Size});
            else
                rows.Function(p.Address, p.Name);
        } else if (p.Kind == tLineKind::Invalid || p.Kind == tLineKind::TooLarge) {
            ShowInvalid(messenger, lines.Number(), line);
        }
    }
}

void ReadPj64Lines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger);
void ReadSplatLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger);
void ReadNmLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger);
// A map's function rows, each homed in its output section, and its segments.
void ReadMapLines(TLineReader& lines, TSymbolRows& rows, TMessenger& messenger,
                  std::vector<tMapSegment>& segments);
// The same from a file, from its current position on. A large file that ReadAt can read is cut
// into parts that `runner`'s threads read at once, one after the other joined then as reading it
// line by line would give them: the same rows in the same order, the same messages with the
// same line numbers in the same order among the rows, the same segments. Without a runner, or
// with one thread, the file is read line by line.
struct tMapPartSizes {
    // Files smaller than this are read line by line: waking threads would cost about as much as
    // they save (a map of 1.3 MB is read in about 3 ms on one thread).
    std::uint64_t ParallelBytes = 1024 * 1024;
    // A part of no less than this is worth a thread's while: smaller ones cost more in threads
    // woken than they save.
    std::uint64_t PartBytes = 256 * 1024;
    // Parts for each thread, so that one slow to start leaves less for the others to wait for.
    unsigned PartsPerThread = 2;
};
void ReadMapFile(TInputFile& file, TSymbolRows& rows, TMessenger& messenger,
                 std::vector<tMapSegment>& segments, TItemRunner* runner,
                 const tMapPartSizes& sizes = {});

// callsite64-cli: the call search of Callsite 64 for scripts and batch work, on the same core as
// the window, so that it gives exactly the window's results.
#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "CliOutput.h"
#include "Output.h"
#include "app/AppState.h"
#include "io/Errors.h"
#include "io/InputFile.h"
#include "io/SafeReplace.h"
#include "io/Text.h"
#include "search/Workers.h"

namespace {

// A failure's message for the terminal: whole, with its control bytes escaped.
std::string MessageOf(const std::exception& e) {
    const auto* command = dynamic_cast<const TCommandError*>(&e);
    return EscapeControlBytes(command ? command->Message() : std::string(e.what()));
}

// Invalid symbol lines go to standard error, and reading goes on.
class TStderrMessenger : public TMessenger {
public:
    explicit TStderrMessenger(TOutput& err) : err_(err) {}
    void ShowMessage(const std::string& text) override { err_ << EscapeControlBytes(text) << '\n'; }

private:
    TOutput& err_;
};

// What the command line asked for.
struct tOptions {
    std::string Image, Symbols, Format = "text";
    std::vector<std::string> Selected;
    std::vector<std::string> SegmentTexts;
    bool All = false;
    bool Decompress = false;
    bool Refs = false;
    std::uint64_t MinCalls = 0;
    bool Unnamed = false;
    std::string SymbolsFormat = "auto"; // search, and convert's --from
    std::string To = "cod";
    std::string Output;
};

// The format that --symbols-format or --from names, or the one the file's contents tell.
tSymbolFormat SymbolFormatOf(const std::string& path, const std::string& name) {
    if (name == "auto")
        return DetectSymbolFileFormat(path);
    return *SymbolFormatFromName(name);
}

// A ROM image or another binary file given as the symbol file, most often IMAGE and SYMBOLS
// given the other way round, is refused before it is read: read as text, it would give kilobytes
// of its bytes as invalid lines. Its first block tells it: the first word of an image in one of
// the four byte orders, or a zero byte, which the text of a symbol file does not hold. An ELF
// file is left to the symbol file readers.
void RefuseBinarySymbolFile(const std::string& path) {
    TInputFile file(path);
    std::string block(64 * 1024, '\0');
    block.resize(file.Read(block.data(), block.size()));
    if (block.starts_with("\177ELF"))
        return;
    const char* const imageWords[] = {"\x80\x37\x12\x40", "\x37\x80\x40\x12", "\x40\x12\x37\x80",
                                      "\x12\x40\x80\x37"};
    for (const char* word : imageWords) {
        if (block.starts_with(std::string_view(word, 4)))
            RaiseFileError("read", path,
                           "it looks like a ROM image, not a symbol file: are IMAGE and SYMBOLS "
                           "swapped?");
    }
    const auto zero = block.find('\0');
    if (zero != std::string::npos)
        RaiseFileError("read", path,
                       "it looks like a binary file (a zero byte at offset " +
                           std::to_string(zero) +
                           "), not a symbol file: are IMAGE and SYMBOLS swapped?");
}

// Reads the symbol file as Open COD does, in the format that --symbols-format or --from names.
void ReadSymbols(TAppState& state, TMessenger& messenger, const tOptions& options) {
    RefuseBinarySymbolFile(options.Symbols);
    state.ReadSymbolFile(options.Symbols, messenger,
                         SymbolFormatOf(options.Symbols, options.SymbolsFormat));
}

// "ROM=RAM[:SIZE]", each number hexadecimal with "0x" or decimal; the size defaults to the end of
// the file (at a block's offset, of its unpacked bytes).
struct tSegmentText {
    std::uint64_t Rom = 0;
    std::uint32_t Ram = 0;
    std::optional<std::uint64_t> Size;
    std::string Name; // empty: named by its file offset
};

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t limit) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > limit)
        return std::nullopt;
    return value;
}

std::optional<tSegmentText> ParseSegmentText(std::string_view text) {
    // "NAME=ROM=RAM[:SIZE]" names the segment, as a map names its output sections.
    std::string name;
    if (const auto first = text.find('=');
        first != std::string_view::npos && text.find('=', first + 1) != std::string_view::npos) {
        name = text.substr(0, first);
        text.remove_prefix(first + 1);
        if (name.empty())
            return std::nullopt;
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = text.substr(equals + 1);
    const auto colon = rest.find(':');
    const auto rom = ParseNumber(text.substr(0, equals), UINT64_MAX / 2);
    const auto ram = ParseNumber(rest.substr(0, colon), UINT32_MAX);
    if (!rom || !ram)
        return std::nullopt;
    tSegmentText segment{*rom, static_cast<std::uint32_t>(*ram), std::nullopt, name};
    if (colon != std::string_view::npos) {
        segment.Size = ParseNumber(rest.substr(colon + 1), UINT64_MAX / 2);
        if (!segment.Size)
            return std::nullopt;
    }
    return segment;
}

// Keeps the invalid lines of a symbol file read on another thread, to be told in their order.
class TKeptMessages : public TMessenger {
public:
    void ShowMessage(const std::string& text) override { messages_.push_back(text); }
    void TellTo(TMessenger& messenger) const {
        for (const std::string& text : messages_)
            messenger.ShowMessage(text);
    }

private:
    std::vector<std::string> messages_;
};

// Loads the image as Open ROM does and reads the symbol file as Open COD does, the file read on a
// thread of its own while the image loads. What the symbol file says goes out as if the two were
// done one after the other: its invalid lines, then its failure; an image that cannot be loaded
// fails the command before anything of the symbol file is told. Unlike the window, which keeps
// an image shorter than its header loaded after the message, every failure of Open ROM fails the
// command: a command that reports an error never succeeds.
void LoadImageAndSymbols(TAppState& state, TOutput& err, const tOptions& options) {
    TAppState reader;
    TKeptMessages messages;
    std::exception_ptr readFailure;
    std::thread reading([&] {
        try {
            ReadSymbols(reader, messages, options);
        } catch (...) {
            readFailure = std::current_exception();
        }
    });
    try {
        state.LoadRom(options.Image);
    } catch (...) {
        reading.join();
        throw;
    }
    reading.join();
    TStderrMessenger messenger(err);
    messages.TellTo(messenger);
    if (readFailure)
        std::rethrow_exception(readFailure);
    state.SymbolTable = std::move(reader.SymbolTable);
    state.SymbolFileSegments = std::move(reader.SymbolFileSegments);
    state.SymbolHomes = std::move(reader.SymbolHomes);
}

void GiveSegments(TAppState& state, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        const tSegmentText s = *ParseSegmentText(text); // checked when the line was parsed
        state.GivenSegments.push_back(
            {s.Rom, s.Ram, s.Size ? *s.Size : TAppState::ToTheEnd, s.Name});
    }
}

int Info(TOutput& out, const tOptions& options) {
    TAppState state;
    state.LoadRom(options.Image);
    if (options.Format == "json") {
        WriteInfoJson(out, state.Status, options.All ? &state.Facts : nullptr);
        return 0;
    }
    WriteInfo(out, state.Status);
    if (options.All)
        WriteFacts(out, state.Facts);
    return 0;
}

// The table rows that --symbol names by offset text or name, in table order; all rows without it.
std::vector<std::size_t> SelectedRows(const TAppState& state, const tOptions& options) {
    std::vector<std::size_t> rows;
    if (options.Selected.empty()) {
        rows.resize(state.SymbolTable.Count());
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = i;
        return rows;
    }
    const std::set<std::string, std::less<>> wanted(options.Selected.begin(),
                                                    options.Selected.end());
    std::set<std::string, std::less<>> found;
    for (std::size_t i = 0; i < state.SymbolTable.Count(); ++i) {
        const tRowRef row = state.SymbolTable[i];
        const bool byOffset = wanted.count(row.Caption) != 0;
        const bool byName = wanted.count(row.Detail) != 0;
        if (byOffset)
            found.insert(row.Caption);
        if (byName)
            found.insert(row.Detail);
        if (byOffset || byName)
            rows.push_back(i);
    }
    for (const std::string& text : options.Selected) {
        if (!found.count(text))
            RaiseCommandError("No symbol row of \"" + options.Symbols +
                              "\" has the offset text or name \"" + text + "\"");
    }
    return rows;
}

tResultFormat ResultFormatOf(const std::string& format) {
    return format == "csv"    ? tResultFormat::Csv
           : format == "json" ? tResultFormat::Json
           : format == "wide" ? tResultFormat::Wide
                              : tResultFormat::Text;
}

// A session whose searches run on the machine's threads.
void UseMachineThreads(TAppState& state) {
    state.UseMachineThreads();
}

int Search(TOutput& out, TOutput& err, const tOptions& options) {
    TAppState state;
    UseMachineThreads(state);
    LoadImageAndSymbols(state, err, options);
    GiveSegments(state, options.SegmentTexts);

    const tCallMatches& matches =
        state.FindCalls(SelectedRows(state, options),
                        options.Decompress ? tUnpacking::Blocks : tUnpacking::None, options.Refs);
    // Selected rows are searched as one search each would append them: equal names row by row.
    const tResultOrder order =
        ResultOrder(state.Symbols, matches,
                    options.Selected.empty() ? tTieOrder::ScanOrder : tTieOrder::SymbolBySymbol,
                    &state.Scanner.Workers());
    // Text rows have no addresses or callers: their table of callers is not built.
    const tResultFormat format = ResultFormatOf(options.Format);
    const TSortedRowList noRows;
    const TCrossReference xref = format == tResultFormat::Text
                                     ? TCrossReference(noRows, state.Segments())
                                     : state.CrossReference();

    // Everything is written once the search has completed, so that a failure leaves nothing on
    // standard output.
    err.Flush();
    WriteResults(out, format,
                 {state.Status, state.Symbols, matches, order, state.SymbolTable, xref,
                  state.Blocks, state.Places, state.Candidates,
                  options.Refs ? &state.HiWords : nullptr},
                 state.Scanner.Workers());
    return 0;
}

int Targets(TOutput& out, TOutput& err, const tOptions& options) {
    TAppState state;
    UseMachineThreads(state);
    if (options.Symbols.empty())
        state.LoadRom(options.Image);
    else
        LoadImageAndSymbols(state, err, options);
    GiveSegments(state, options.SegmentTexts);
    const tUnpacking unpacking = options.Decompress ? tUnpacking::Blocks : tUnpacking::None;
    if (options.Refs) {
        if (options.Symbols.empty())
            RaiseCommandError("targets --refs needs a symbol file: the references are those of "
                              "its functions' addresses");
        std::vector<tSegment> segments;
        const std::vector<tSegmentTarget> all = state.TargetsWithReferences(unpacking, segments);
        const TCallerIndex rows(state.SymbolTable);
        err.Flush();
        WriteTargetsWithReferences(
            out, ResultFormatOf(options.Format), all,
            {rows, state.SymbolTable, options.MinCalls, options.Unnamed, segments, {}});
        return 0;
    }
    const TTargetBuckets buckets = state.FindCallTargetBuckets(unpacking);
    // The segments as the overlay rule sees them: overlays that share RAM count their own calls.
    const std::vector<tSegment> segments = state.OverlayRule().Segments();
    const std::vector<tSegmentTarget> shared = state.SharedTargets(unpacking, segments);
    // Each piece of the targets is named and kept as it is written.
    const TCallerIndex rows(state.SymbolTable);
    err.Flush();
    WriteTargets(out, ResultFormatOf(options.Format), buckets,
                 {rows, state.SymbolTable, options.MinCalls, options.Unnamed, segments, shared},
                 state.Scanner.Workers());
    return 0;
}

int Blocks(TOutput& out, TOutput& err, const tOptions& options) {
    TAppState state;
    UseMachineThreads(state);
    state.LoadRom(options.Image);
    err.Flush();
    WriteBlocks(out, ResultFormatOf(options.Format), state.FindImageBlocks());
    return 0;
}

int Convert(TOutput& out, TOutput& err, const tOptions& options) {
    TAppState state;
    TStderrMessenger messenger(err);
    ReadSymbols(state, messenger, options);
    const tSymbolFormat to = *SymbolFormatFromName(options.To);
    err.Flush();
    if (!options.Output.empty() && options.Output != "-")
        state.WriteSymbolFile(options.Output, to);
    else
        out << state.SymbolFileText(to);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A closed pipe (`| head -1`) ends the program quietly, as it ends other tools.
    std::signal(SIGPIPE, SIG_DFL);
    IgnoreFileSizeSignal();
    CLI::App app{"Finds the J and JAL call sites of named functions in Nintendo 64 images.",
                 "callsite64-cli"};
    app.set_version_flag("--version", std::string("callsite64-cli ") + CALLSITE64_VERSION);
    app.require_subcommand(1);

    tOptions options;
    const CLI::Validator segmentText(
        [](std::string& text) {
            return ParseSegmentText(text)
                       ? std::string()
                       : "not [NAME=]ROM=RAM[:SIZE] (hexadecimal with 0x, or decimal)";
        },
        "");

    // A count, by the rule of the segments' numbers; written out in decimal for CLI11, which would
    // read "-1" as the largest count and "010" as octal.
    const CLI::Validator count(
        [](std::string& text) {
            const auto value = ParseNumber(text, UINT64_MAX);
            if (!value)
                return std::string("not a count (hexadecimal with 0x, or decimal digits)");
            text = std::to_string(*value);
            return std::string();
        },
        "");

    // The options that several commands share.
    const auto addSymbolsFormat = [&](CLI::App* command) {
        command
            ->add_option("--symbols-format", options.SymbolsFormat,
                         "The symbol file's format; auto tells it by the file's contents")
            ->check(CLI::IsMember({"auto", "cod", "pj64", "splat", "nm", "map", "elf"}))
            ->capture_default_str();
    };
    const auto addSegments = [&](CLI::App* command) {
        command
            ->add_option("--segment", options.SegmentTexts,
                         "File offsets ROM.. (SIZE bytes, to the end of the file by default) are "
                         "RAM addresses RAM..; at a block's offset, with --decompress, its "
                         "unpacked bytes are; each number hexadecimal with 0x or decimal digits. "
                         "NAME names it (symbol rows homed in NAME belong to it); without one it "
                         "is named by its file offset (repeatable)")
            ->type_name("[NAME=]ROM=RAM[:SIZE]")
            ->check(segmentText)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };

    auto* info =
        app.add_subcommand("info", "Print the summary of an image, as the status bar shows it");
    info->add_option("IMAGE", options.Image, "The image file")->required();
    info->add_flag("--all", options.All,
                   "Also the header's facts: game code, revision, CIC, entry point, load address "
                   "and checksum");
    info->add_option("--format", options.Format, "Output format")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();

    auto* search = app.add_subcommand("search", "List the call sites of the symbols in an image");
    search->add_option("IMAGE", options.Image, "The image file")->required();
    search
        ->add_option("SYMBOLS", options.Symbols,
                     "The symbol file: .cod, Project64 .sym, splat symbol_addrs.txt, nm output, "
                     "a GNU ld map or an ELF file")
        ->required();
    search
        ->add_option("--symbol", options.Selected,
                     "Search only the rows whose offset text or name is TEXT (repeatable)")
        ->type_name("TEXT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    search->add_option("--format", options.Format, "Output format")
        ->check(CLI::IsMember({"text", "csv", "json", "wide"}))
        ->capture_default_str();
    addSymbolsFormat(search);
    addSegments(search);
    search->add_flag("--refs", options.Refs,
                     "Also list the functions' addresses stored in words (PTR) and built by a "
                     "lui and an addiu or ori (HILO), with the lui's offset as hi_offset");
    search->add_flag("--decompress", options.Decompress,
                     "Unpack the Yaz0, Yay0 and MIO0 blocks and search their words in the place "
                     "of their packed bytes");

    auto* targets = app.add_subcommand(
        "targets", "List every address that the J and JAL words of an image call, named or not");
    targets->add_option("IMAGE", options.Image, "The image file")->required();
    targets->add_option("SYMBOLS", options.Symbols, "A symbol file that names the targets");
    targets->add_option("--format", options.Format, "Output format")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();
    addSymbolsFormat(targets);
    addSegments(targets);
    targets->add_flag("--decompress", options.Decompress,
                      "Count the words of the blocks' unpacked bytes instead of their packed ones");
    targets
        ->add_option("--min-calls", options.MinCalls,
                     "Keep the targets that at least N words call (hexadecimal with 0x or decimal "
                     "digits)")
        ->type_name("N")
        ->transform(count);
    targets->add_flag("--refs", options.Refs,
                      "Also count the references to the symbol file's functions: words that hold "
                      "their addresses (ptr) and lui/addiu or ori pairs that make them (hilo)");
    targets->add_flag("--unnamed", options.Unnamed,
                      "Keep the targets that the symbol file does not name");

    auto* blocks =
        app.add_subcommand("blocks", "List the Yaz0, Yay0 and MIO0 blocks found in an image");
    blocks->add_option("IMAGE", options.Image, "The image file")->required();
    blocks->add_option("--format", options.Format, "Output format")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();

    auto* convert = app.add_subcommand(
        "convert", "Write the function rows of a symbol file in another symbol file format");
    convert->add_option("SYMBOLS", options.Symbols, "The symbol file")->required();
    convert
        ->add_option("--from", options.SymbolsFormat,
                     "The symbol file's format; auto tells it by the file's contents")
        ->check(CLI::IsMember({"auto", "cod", "pj64", "splat", "nm", "map", "elf"}))
        ->capture_default_str();
    convert->add_option("--to", options.To, "The format to write")
        ->check(CLI::IsMember({"cod", "pj64", "splat"}))
        ->capture_default_str();
    convert
        ->add_option("--output", options.Output,
                     "Write to FILE (replaced safely, as Save COD does) instead of standard "
                     "output; - is standard output")
        ->type_name("FILE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    TOutput out(STDOUT_FILENO);
    TOutput err(STDERR_FILENO, std::size_t{64} << 10);
    try {
        const int status = *info      ? Info(out, options)
                           : *convert ? Convert(out, err, options)
                           : *blocks  ? Blocks(out, err, options)
                           : *targets ? Targets(out, err, options)
                                      : Search(out, err, options);
        out.Flush();
        err.Flush();
        return status;
    } catch (const std::exception& e) {
        try {
            err << "callsite64-cli: " << MessageOf(e) << '\n';
            err.Flush();
        } catch (const TOutputError&) {
        }
        return 1;
    }
}

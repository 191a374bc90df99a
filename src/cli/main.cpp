// callsite64-cli: the call search of Callsite 64 for scripts and batch work, on the same core as
// the window, so that it gives exactly the window's results.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "CliOutput.h"
#include "io/SafeReplace.h"
#include "rom/FileError.h"
#include "search/AppState.h"

namespace {

// Invalid symbol lines go to standard error, and reading goes on.
class TStderrMessenger : public TMessenger {
public:
    void ShowMessage(const std::string& text) override { std::cerr << text << '\n'; }
};

// The results list in its order, with the kind of each row's instruction: one word stands at each
// offset, so the offset tells the kind.
std::vector<tResultLine> ResultLines(const TAppState& state, const tCallMatches& matches) {
    std::vector<std::pair<std::uint64_t, tCallKind>> kinds;
    kinds.reserve(matches.size());
    for (const tCallMatch& m : matches)
        kinds.emplace_back(m.Offset(), m.Kind());
    // In scan order already, unless several searches were joined.
    if (!std::is_sorted(kinds.begin(), kinds.end()))
        std::sort(kinds.begin(), kinds.end());
    std::vector<tResultLine> out;
    out.reserve(state.Results.Count());
    for (std::size_t i = 0; i < state.Results.Count(); ++i) {
        const tRowRef row = state.Results[i];
        // "0x" and the hexadecimal digits of the offset.
        std::uint64_t offset = 0;
        std::from_chars(row.Detail.data() + 2, row.Detail.data() + row.Detail.size(), offset, 16);
        const auto kind =
            std::lower_bound(kinds.begin(), kinds.end(), std::pair{offset, tCallKind::J});
        if (kind == kinds.end() || kind->first != offset)
            throw std::logic_error("no match at the offset of a result row");
        out.push_back({row.Caption, row.Detail, offset, kind->second});
    }
    return out;
}

int Info(const std::string& image) {
    TAppState state;
    state.LoadRom(image);
    WriteInfo(std::cout, state.Status);
    return 0;
}

int Search(const std::string& image, const std::string& symbolFile,
           const std::vector<std::string>& selected, const std::string& format) {
    TAppState state;
    try {
        state.LoadRom(image);
    } catch (const TFileError& e) {
        // A recognised image shorter than its header stays loaded, as in the window, which can
        // search it after the message.
        if (state.RomInfo.FileName.empty())
            throw;
        std::cerr << "callsite64-cli: " << e.what() << '\n';
    }
    TStderrMessenger messenger;
    state.ReadSymbolFile(symbolFile, messenger);

    tCallMatches matches;
    if (selected.empty()) {
        matches = state.SearchAll();
    } else {
        const std::set<std::string> wanted(selected.begin(), selected.end());
        std::set<std::string> found;
        std::vector<std::size_t> rows;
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
        for (const std::string& text : selected) {
            if (!found.count(text))
                throw TCommandError("No symbol row of \"" + symbolFile +
                                    "\" has the offset text or name \"" + text + "\"");
        }
        for (const std::size_t row : rows) {
            const auto more = state.SearchSelected(row);
            matches.insert(matches.end(), more.begin(), more.end());
        }
    }

    // Everything is written at the end, so that a failure leaves nothing on standard output.
    const std::vector<tResultLine> lines = ResultLines(state, matches);
    std::ostringstream out;
    if (format == "csv")
        WriteCsv(out, lines);
    else if (format == "json")
        WriteJson(out, state.Status, lines);
    else
        WriteText(out, lines);
    std::cout << out.str() << std::flush;
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    IgnoreFileSizeSignal();
    CLI::App app{"Finds the J and JAL call sites of named functions in Nintendo 64 images.",
                 "callsite64-cli"};
    app.set_version_flag("--version", std::string("callsite64-cli ") + CALLSITE64_VERSION);
    app.require_subcommand(1);

    std::string image, symbols, format = "text";
    std::vector<std::string> selected;
    auto* info =
        app.add_subcommand("info", "Print the summary of an image, as the status bar shows it");
    info->add_option("IMAGE", image, "The image file")->required();
    auto* search = app.add_subcommand("search", "List the call sites of the symbols in an image");
    search->add_option("IMAGE", image, "The image file")->required();
    search->add_option("SYMBOLS", symbols, "The symbol file (.cod)")->required();
    search
        ->add_option("--symbol", selected,
                     "Search only the rows whose offset text or name is TEXT (repeatable)")
        ->type_name("TEXT");
    search->add_option("--format", format, "Output format")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();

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

    try {
        if (*info)
            return Info(image);
        return Search(image, symbols, selected, format);
    } catch (const std::exception& e) {
        std::cerr << "callsite64-cli: " << e.what() << '\n';
        return 1;
    }
}

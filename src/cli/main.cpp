// callsite64-cli: the call search of Callsite 64 for scripts and batch work, on the same core as
// the window, so that it gives exactly the window's results.
#include <csignal>
#include <iostream>
#include <set>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "CliOutput.h"
#include "Output.h"
#include "app/AppState.h"
#include "io/Errors.h"
#include "io/SafeReplace.h"
#include "io/Text.h"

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

int Info(TOutput& out, const std::string& image) {
    TAppState state;
    state.LoadRom(image);
    WriteInfo(out, state.Status);
    return 0;
}

int Search(TOutput& out, TOutput& err, const std::string& image, const std::string& symbolFile,
           const std::vector<std::string>& selected, const std::string& format) {
    TAppState state;
    try {
        state.LoadRom(image);
    } catch (const TFileError& e) {
        // A recognised image shorter than its header stays loaded, as in the window, which can
        // search it after the message.
        if (state.RomInfo.FileName.empty())
            throw;
        err << "callsite64-cli: " << MessageOf(e) << '\n';
    }
    TStderrMessenger messenger(err);
    state.ReadSymbolFile(symbolFile, messenger);

    // The rows to search, in table order, all in one scan.
    std::vector<std::size_t> rows;
    if (selected.empty()) {
        rows.resize(state.SymbolTable.Count());
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = i;
    } else {
        const std::set<std::string, std::less<>> wanted(selected.begin(), selected.end());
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
        for (const std::string& text : selected) {
            if (!found.count(text))
                RaiseCommandError("No symbol row of \"" + symbolFile +
                                  "\" has the offset text or name \"" + text + "\"");
        }
    }
    const tCallMatches& matches = state.FindCalls(rows);
    // Selected rows are searched as one search each would append them: equal names row by row.
    const std::vector<std::uint32_t> order =
        ResultOrder(state.Symbols, matches,
                    selected.empty() ? tTieOrder::ScanOrder : tTieOrder::SymbolBySymbol);

    // Everything is written once the search has completed, so that a failure leaves nothing on
    // standard output.
    const tResultFormat as = format == "csv"    ? tResultFormat::Csv
                             : format == "json" ? tResultFormat::Json
                                                : tResultFormat::Text;
    err.Flush();
    WriteResults(out, as, state.Status, state.Symbols, matches, order);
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

    TOutput out(STDOUT_FILENO);
    TOutput err(STDERR_FILENO, std::size_t{64} << 10);
    try {
        const int status =
            *info ? Info(out, image) : Search(out, err, image, symbols, selected, format);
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

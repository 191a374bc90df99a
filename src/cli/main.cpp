// callsite64-cli: the call search of Callsite 64 for scripts and batch work, on the same core as
// the window, so that it gives exactly the window's results.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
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
// Every message starts with the program's name, as other tools' do.
class TStderrMessenger : public TMessenger {
public:
    explicit TStderrMessenger(TOutput& err) : err_(err) {}
    void ShowMessage(const std::string& text) override {
        err_ << "callsite64-cli: " << EscapeControlBytes(text) << '\n';
    }

private:
    TOutput& err_;
};

// The messages of one symbol file with their place, "bad.cod:12: Invalid Symbol : garbage", as
// compilers and grep write them; counted, for --strict and for a file of nothing but them.
class TPlacedMessenger : public TMessenger {
public:
    TPlacedMessenger(TMessenger& to, std::string file) : to_(to), file_(std::move(file)) {}
    void ShowMessage(const std::string& text) override { to_.ShowMessage(file_ + ": " + text); }
    void ShowLineMessage(std::uint64_t line, const std::string& text) override {
        ++count_;
        to_.ShowMessage(file_ + ":" + std::to_string(line) + ": " + text);
    }
    std::uint64_t Count() const { return count_; }

private:
    TMessenger& to_;
    std::string file_;
    std::uint64_t count_ = 0;
};

// What the command line asked for.
struct tOptions {
    // The files named after the command; what they are (images, a symbol file) is told once the
    // line is read (see ResolveFiles).
    std::vector<std::string> Files;
    std::vector<std::string> SymbolFiles; // -s, repeatable
    std::vector<std::string> Addresses;   // --address, repeatable
    unsigned Threads = 0;                 // -j; 0: the machine's
    std::string Image, Symbols, Format = "text";
    std::vector<std::string> Selected;
    std::vector<std::string> SegmentTexts;
    bool All = false;
    bool Decompress = false;
    bool Refs = false;
    bool Strict = false;
    std::uint64_t MinCalls = 0;
    bool Unnamed = false;
    std::string SymbolsFormat = "auto"; // search, and convert's --from
    std::string To = "cod";
    std::string Output;
};

// The format that --symbols-format or --from names, or the one the file's contents tell.
tSymbolFormat SymbolFormatOf(TInputFile& file, const std::string& name) {
    if (name == "auto")
        return DetectSymbolFileFormat(file);
    return *SymbolFormatFromName(name);
}

// A ROM image or another binary file given as the symbol file, most often IMAGE and SYMBOLS
// given the other way round, is refused before it is read: read as text, it would give kilobytes
// of its bytes as invalid lines. Its first block tells it: the first word of an image in one of
// the four byte orders, or a zero byte, which the text of a symbol file does not hold. An ELF
// file is left to the symbol file readers.
void RefuseBinarySymbolFile(TInputFile& file) {
    const std::string& path = file.Path();
    std::string block(64 * 1024, '\0');
    block.resize(file.ReadAt(0, block.data(), block.size()));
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

// Whether `path` is a regular file that begins as an image in one of the four byte orders does.
// Other files (pipes, standard input) are not read.
bool LooksLikeImage(const std::string& path) {
    struct stat st {};
    if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    try {
        TInputFile file(path);
        std::uint8_t first[4] = {};
        return file.Read(first, 4) == 4 && DetectFormat(first) != FormatNone;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads the symbol file as Open COD does, in the format that --symbols-format or --from names.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t limit);

// A symbol file that is not a regular file (standard input as "-", a pipe, `<(...)`) is copied
// into a temporary file first, which the readers then read in blocks as any other; its name is
// the one given ("stdin" for "-"), in a folder of its own that goes when the command ends.
class TSymbolFileCopies {
public:
    ~TSymbolFileCopies() {
        for (const std::string& dir : dirs_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
    std::string Readable(const std::string& path) {
        struct stat st {};
        if (path != "-" &&
            (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return path; // the readers say what is wrong with it, if anything
        const int in = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            RaiseFileError("open", path, std::strerror(errno));
        std::string dir = (std::filesystem::temp_directory_path() / "callsite64-XXXXXX").string();
        if (!::mkdtemp(dir.data())) {
            if (in != STDIN_FILENO)
                ::close(in);
            RaiseFileError("copy", path, std::strerror(errno));
        }
        dirs_.push_back(dir);
        const std::string name =
            path == "-" ? "stdin" : std::filesystem::path(path).filename().string();
        const std::string copy = dir + "/" + (name.empty() ? "symbols" : name);
        std::FILE* out = std::fopen(copy.c_str(), "wb");
        bool ok = out != nullptr;
        char buffer[1 << 16];
        for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0 && std::fwrite(buffer, 1, static_cast<std::size_t>(n), out) ==
                              static_cast<std::size_t>(n);
        }
        const int error = errno;
        if (out && std::fclose(out) != 0)
            ok = false;
        if (in != STDIN_FILENO)
            ::close(in);
        if (!ok)
            RaiseFileError("read", path, std::strerror(error ? error : EIO));
        return copy;
    }

private:
    std::vector<std::string> dirs_;
};

// Lends one session's threads to another while it lives: a symbol file read into a session of
// its own (so that a failure leaves the first as it was) is read on the threads of the first.
class TLentThreads {
public:
    TLentThreads(TAppState& from, TAppState& to) : from_(from), to_(to) {
        std::swap(from_.Scanner, to_.Scanner);
    }
    ~TLentThreads() { std::swap(from_.Scanner, to_.Scanner); }
    TLentThreads(const TLentThreads&) = delete;
    TLentThreads& operator=(const TLentThreads&) = delete;

private:
    TAppState& from_;
    TAppState& to_;
};

// Reads the symbol files as Open COD does, each in the format that --symbols-format or --from
// names, their rows merged in order; then the rows that --address names.
void ReadSymbols(TAppState& state, TMessenger& messenger, const tOptions& options) {
    TSymbolFileCopies copies;
    bool first = true;
    for (const std::string& given : options.SymbolFiles) {
        // One open for the checks of its first block and the reading.
        TInputFile file(copies.Readable(given));
        RefuseBinarySymbolFile(file);
        TPlacedMessenger placed(messenger, given == "-" ? "stdin" : given);
        TAppState more;
        TAppState& into = first ? state : more;
        {
            std::optional<TLentThreads> lent;
            if (!first)
                lent.emplace(state, more);
            into.ReadSymbolFile(file, placed, SymbolFormatOf(file, options.SymbolsFormat));
        }
        const std::size_t rows = into.SymbolTable.Count();
        if (!first)
            state.AppendSymbolsOf(std::move(more));
        first = false;
        if (placed.Count() != 0 && options.Strict)
            RaiseCommandError(given + ": " + std::to_string(placed.Count()) +
                              (placed.Count() == 1 ? " line is" : " lines are") +
                              " not a symbol (--strict)");
        if (rows == 0)
            messenger.ShowMessage("warning: " + given +
                                  (placed.Count() == 0
                                       ? " has no function rows"
                                       : " has no function rows: none of its lines is a symbol"));
    }
    for (const std::string& text : options.Addresses) {
        const std::uint32_t address = static_cast<std::uint32_t>(*ParseNumber(text, UINT32_MAX));
        state.AddSymbol(FormatOffset(address), "func_" + FormatOffset(address).substr(2));
    }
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

// The symbol files that `reader` read, for `state`.
void TakeSymbols(TAppState& state, TAppState& reader) {
    state.SymbolTable = std::move(reader.SymbolTable);
    state.SymbolFileSegments = std::move(reader.SymbolFileSegments);
    state.SymbolHomes = std::move(reader.SymbolHomes);
    state.SymbolHomeNames = std::move(reader.SymbolHomeNames);
}

// Loads the image as Open ROM does, then reads the symbol file as Open COD does: an image that
// cannot be loaded fails the command before anything of the symbol file is told. (Reading the
// file on a thread of its own while the image loads bought nothing: loading reads the header
// and the checksum's megabyte, about as long as starting the thread takes.) Unlike the window,
// which keeps an image shorter than its header loaded after the message, every failure of Open
// ROM fails the command: a command that reports an error never succeeds.
void LoadImageAndSymbols(TAppState& state, TOutput& err, const tOptions& options) {
    state.LoadRom(options.Image);
    TAppState reader;
    TStderrMessenger messenger(err);
    {
        TLentThreads lent(state, reader);
        ReadSymbols(reader, messenger, options);
    }
    TakeSymbols(state, reader);
}

// The symbol files read on a thread of their own into a session of their own, while the calling
// thread goes on with the image, for work that needs the files' segments and homes only: those
// of files that have none (COD, Project64 and nm files, regular files all). Their messages go to
// `err` as they come, which the calling thread leaves alone until Join. With one thread, or
// where no thread can be started, they are read by Join.
class TSymbolsAlongside {
public:
    TSymbolsAlongside(TOutput& err, const tOptions& options, unsigned threads)
        : err_(err), options_(options) {
        try {
            if (threads > 1)
                thread_ = std::thread([this] { Read(); });
        } catch (const std::system_error&) {
        }
    }
    ~TSymbolsAlongside() {
        if (thread_.joinable())
            thread_.join();
    }
    TSymbolsAlongside(const TSymbolsAlongside&) = delete;
    TSymbolsAlongside& operator=(const TSymbolsAlongside&) = delete;

    // Once they are read, their rows go to `state`, and the index of their addresses is returned
    // (made on the reading thread too); a failure to read them is thrown here.
    TCallerIndex Join(TAppState& state) {
        if (thread_.joinable())
            thread_.join();
        else if (!read_)
            Read();
        if (failure_)
            std::rethrow_exception(failure_);
        TakeSymbols(state, reader_);
        return std::move(*index_);
    }

    // Whether the symbol files can be read alongside: they give no segments and no homes. One
    // that cannot be opened or read is not: it is then told of in its turn, after the image.
    static bool Possible(const tOptions& options) {
        for (const std::string& path : options.SymbolFiles) {
            struct stat st {};
            if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return false;
            try {
                TInputFile file(path);
                const tSymbolFormat format = SymbolFormatOf(file, options.SymbolsFormat);
                if (format != tSymbolFormat::Cod && format != tSymbolFormat::Pj64 &&
                    format != tSymbolFormat::Nm)
                    return false;
            } catch (const std::exception&) {
                return false;
            }
        }
        return true;
    }

private:
    void Read() {
        read_ = true;
        try {
            TStderrMessenger messenger(err_);
            ReadSymbols(reader_, messenger, options_);
            index_.emplace(reader_.SymbolTable);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    TOutput& err_;
    const tOptions& options_;
    TAppState reader_;
    std::optional<TCallerIndex> index_;
    bool read_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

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
        WriteInfoJson(out, state.Status, state.RomInfo.Format,
                      options.All ? &state.Facts : nullptr);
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
    // A TEXT that is an address (0x and hexadecimal digits) also finds the rows at that address,
    // whatever the case and width of their offset texts.
    std::map<std::uint32_t, std::string> byValue;
    for (const std::string& text : options.Selected)
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
            if (const auto value = ParseNumber(text, UINT32_MAX))
                byValue.emplace(static_cast<std::uint32_t>(*value), text);
    std::set<std::string, std::less<>> found;
    for (std::size_t i = 0; i < state.SymbolTable.Count(); ++i) {
        const tRowRef row = state.SymbolTable[i];
        const bool byOffset = wanted.count(row.Caption) != 0;
        const bool byName = wanted.count(row.Detail) != 0;
        bool byAddress = false;
        if (!byValue.empty()) {
            try {
                if (const auto it = byValue.find(ParseSymbolAddress(row.Caption));
                    it != byValue.end()) {
                    byAddress = true;
                    found.insert(it->second);
                }
            } catch (const TConvertError&) {
            }
        }
        if (byOffset)
            found.insert(row.Caption);
        if (byName)
            found.insert(row.Detail);
        if (byOffset || byName || byAddress)
            rows.push_back(i);
    }
    for (const std::string& text : options.Selected) {
        if (!found.count(text))
            RaiseCommandError("No symbol row of \"" + options.Symbols +
                              "\" has the offset text, address or name \"" + text + "\"");
    }
    return rows;
}

tResultFormat ResultFormatOf(const std::string& format) {
    return format == "csv"     ? tResultFormat::Csv
           : format == "json"  ? tResultFormat::Json
           : format == "jsonl" ? tResultFormat::Jsonl
           : format == "wide"  ? tResultFormat::Wide
                               : tResultFormat::Text;
}

// A session whose searches run on the machine's threads.
void UseMachineThreads(TAppState& state, const tOptions& options) {
    if (options.Threads != 0)
        state.Scanner.SetThreads(ThreadsInAddressSpace(options.Threads));
    else
        state.UseMachineThreads();
}

// What a command does with one image loaded in `state` (its symbol table read): finds its rows
// and writes them to `out` as `rows` says, calling begin() just before the first byte. A failure
// before begin() is the image's: it is reported and the other images are still done.
using tImageWork = std::function<void(TAppState& state, TOutput& out, const tImageRows& rows,
                                      const std::function<void()>& begin)>;

// The image loaded, with the symbol files when `symbols`, and the segments given.
void LoadForCommand(TAppState& state, TOutput& err, const tOptions& options, bool symbols) {
    UseMachineThreads(state, options);
    if (symbols)
        LoadImageAndSymbols(state, err, options);
    else
        state.LoadRom(options.Image);
    GiveSegments(state, options.SegmentTexts);
}

// The rows of one image, as `work` writes them, with the symbol files read after the image.
int OneImage(TOutput& out, TOutput& err, const tOptions& options, bool symbols,
             const tImageWork& work) {
    TAppState state;
    LoadForCommand(state, err, options, symbols);
    work(state, out, {&state.Status, state.RomInfo.Format, options.Image}, [&] { err.Flush(); });
    return 0;
}

// A copy of the symbol table of `from`, with its homes and segments, for a session of its own.
// Reads `from` only, so that several threads can copy it at once.
void CopySymbols(const TAppState& from, TAppState& to) {
    TSortedRowList& table = to.SymbolTable;
    table.Reserve(from.SymbolTable.Count());
    // Staged in table order, rows with equal captions keep their order.
    for (std::size_t i = 0; i < from.SymbolTable.Count(); ++i) {
        const tRowRef row = from.SymbolTable[i];
        table.Stage(table.StageCaption(row.Caption), row.Detail, from.SymbolTable.Tag(i));
    }
    table.Commit();
    to.SymbolHomes = from.SymbolHomes;
    to.SymbolHomeNames = from.SymbolHomeNames;
    to.SymbolFileSegments = from.SymbolFileSegments;
    to.GivenSegments = from.GivenSegments;
}

// Images at most this large are worked on side by side, one a thread: a thread scans a few
// MiB in a few milliseconds, less than sharing each image out among the threads costs.
constexpr std::uintmax_t SideBySideBytes = std::uintmax_t{16} << 20;

// The rows of several images, as `work` writes them, in the order given, each row carrying its
// image; `session` holds the symbol files, read once. Small images are worked on side by side on
// the session's threads, each on one (their rows kept until their turn), larger ones one after
// the other on all of them. An image that fails is reported and the others still done; the
// command then fails at the end. `csvHeading` goes before the first image's rows in CSV.
int SeveralImages(TAppState& session, TOutput& out, TOutput& err, const tOptions& options,
                  const std::string& csvHeading, const tImageWork& work) {
    session.SymbolTable.Commit();
    const tResultFormat format = ResultFormatOf(options.Format);
    const std::vector<std::string>& images = options.Files;
    bool failed = false, any = false;
    // Before an image's rows: the heading once, JSON's comma between the images' objects.
    const auto begin = [&] {
        if (!any && format == tResultFormat::Csv)
            out << csvHeading;
        if (any && format == tResultFormat::Json)
            out << ",";
        any = true;
    };
    const auto failure = [&](const std::string& message) {
        err << "callsite64-cli: " << message << '\n';
        err.Flush();
        failed = true;
    };
    const auto rowsOf = [&](const TAppState& state, const std::string& image) {
        return tImageRows{&state.Status, state.RomInfo.Format, image, true, false};
    };
    const auto oneAfterTheOther = [&](const std::string& image) {
        bool began = false;
        try {
            session.LoadImageKeepingSymbols(image);
            work(session, out, rowsOf(session, image), [&] {
                err.Flush();
                begin();
                began = true;
            });
        } catch (const std::exception& e) {
            // Once its rows have begun, the output is no longer whole.
            if (began)
                throw;
            failure(MessageOf(e));
        }
    };
    // The sessions of the images worked on side by side, one a slot, made as they are first used.
    struct tSlot {
        std::unique_ptr<TAppState> State;
        TOutput Out;
        std::string Failure;
        bool Began = false;
    };
    TWorkers& workers = session.Scanner.Workers();
    std::vector<tSlot> slots(workers.Count() + 2);
    const auto sideBySide = [&](std::size_t first, std::size_t end) {
        RunInOrder(
            workers, end - first, slots.size(),
            [&](std::size_t index, std::size_t s, unsigned) {
                tSlot& slot = slots[s];
                slot.Out.Clear();
                slot.Failure.clear();
                slot.Began = false;
                const std::string& image = images[first + index];
                try {
                    if (!slot.State) {
                        slot.State = std::make_unique<TAppState>();
                        CopySymbols(session, *slot.State);
                    }
                    slot.State->LoadImageKeepingSymbols(image);
                    work(*slot.State, slot.Out, rowsOf(*slot.State, image),
                         [&] { slot.Began = true; });
                } catch (const std::exception& e) {
                    slot.Out.Clear();
                    slot.Began = false;
                    slot.Failure = MessageOf(e);
                }
            },
            [&](std::size_t, std::size_t s) {
                tSlot& slot = slots[s];
                if (!slot.Failure.empty()) {
                    failure(slot.Failure);
                    return;
                }
                if (slot.Began)
                    begin();
                out << slot.Out.Kept();
            });
    };
    const auto small = [&](std::size_t i) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(images[i], error);
        return !error && size <= SideBySideBytes;
    };
    if (format == tResultFormat::Json)
        out << "[";
    for (std::size_t i = 0; i < images.size();) {
        std::size_t end = i + 1;
        if (workers.Count() > 1 && small(i))
            while (end < images.size() && small(end))
                ++end;
        if (end - i > 1)
            sideBySide(i, end);
        else
            oneAfterTheOther(images[i]);
        i = end;
    }
    if (format == tResultFormat::Json)
        out << "]\n";
    return failed ? 1 : 0;
}

// The rows of the images named, one or several, as `work` writes them; with `symbols`, after the
// symbol files are read.
int Images(TOutput& out, TOutput& err, const tOptions& options, bool symbols,
           const std::string& csvHeading, const tImageWork& work) {
    if (options.Files.size() == 1)
        return OneImage(out, err, options, symbols, work);
    TAppState session;
    UseMachineThreads(session, options);
    TStderrMessenger messenger(err);
    if (symbols)
        ReadSymbols(session, messenger, options);
    err.Flush();
    GiveSegments(session, options.SegmentTexts);
    return SeveralImages(session, out, err, options, csvHeading, work);
}

int Search(TOutput& out, TOutput& err, const tOptions& options) {
    const tResultFormat format = ResultFormatOf(options.Format);
    // The rows that --symbol names are found once, in the first image's session.
    std::optional<std::vector<std::size_t>> selected;
    const tImageWork work = [&](TAppState& state, TOutput& o, const tImageRows& image,
                                const std::function<void()>& begin) {
        // The same rows of the same table in every session.
        const std::vector<std::size_t>& rows = *selected;
        const tCallMatches& matches = state.FindCalls(
            rows, options.Decompress ? tUnpacking::Blocks : tUnpacking::None, options.Refs);
        // Selected rows are searched as one search each would append them: equal names row by
        // row.
        const tTieOrder ties =
            options.Selected.empty() ? tTieOrder::ScanOrder : tTieOrder::SymbolBySymbol;
        TWorkers& workers = state.Scanner.Workers();
        tResultOrder order;
        // Text rows have no addresses or callers: their table of callers is not built.
        const TSortedRowList noRows;
        std::optional<TCrossReference> xref;
        std::optional<TResultWriter> writer;
        // The callers' homes are those of the rule the search just followed.
        const auto prepare = [&] {
            xref.emplace(
                format == tResultFormat::Text
                    ? TCrossReference(noRows, state.Segments())
                    : state.CrossReference(state.SearchRule ? &*state.SearchRule : nullptr));
            writer.emplace(format,
                           tResultSource{state.Symbols, matches, order, state.SymbolTable, *xref,
                                         state.Blocks, state.Places, state.Candidates,
                                         options.Refs ? &state.HiWords : nullptr, image});
        };
        // The order is made on one thread while another builds the table of callers and quotes
        // the rows' names, which need no order; a large order takes all the threads itself, and
        // a small one is made before the names, a thread costing more than it would save.
        constexpr std::size_t SideBySideMatches = std::size_t{1} << 15;
        if (ResultOrderChunks(matches.size(), state.Symbols.size(), workers.Count()) > 1) {
            order = ResultOrder(state.Symbols, matches, ties, &workers);
            prepare();
        } else if (matches.size() < SideBySideMatches) {
            order = ResultOrder(state.Symbols, matches, ties);
            prepare();
        } else {
            workers.Run(2, [&](std::size_t item, unsigned) {
                if (item == 0)
                    order = ResultOrder(state.Symbols, matches, ties);
                else
                    prepare();
            });
        }
        // Everything is written once the search has completed, so that a failure leaves nothing
        // of the image's on standard output.
        begin();
        writer->Write(o, workers);
    };
    if (options.Files.size() == 1) {
        const tImageWork selecting = [&](TAppState& state, TOutput& o, const tImageRows& image,
                                         const std::function<void()>& begin) {
            selected = SelectedRows(state, options);
            work(state, o, image, begin);
        };
        return OneImage(out, err, options, true, selecting);
    }
    TAppState session;
    UseMachineThreads(session, options);
    TStderrMessenger messenger(err);
    ReadSymbols(session, messenger, options);
    err.Flush();
    GiveSegments(session, options.SegmentTexts);
    selected = SelectedRows(session, options);
    return SeveralImages(session, out, err, options, ResultsCsvHeading(true, options.Refs), work);
}

// The targets that the symbol files do not name, as a symbol file of their own, each named as
// splat names an unnamed function.
void TargetsAsSymbolFile(TAppState& state, TOutput& out, TOutput& err, const tOptions& options,
                         tSymbolFormat table) {
    const tCallTargets all =
        state.FindCallTargets(options.Decompress ? tUnpacking::Blocks : tUnpacking::None);
    const TCallerIndex rows(state.SymbolTable);
    // The names first: the rows refer to them.
    std::vector<std::string> names;
    std::vector<std::uint32_t> addresses;
    std::size_t cursor = 0;
    for (const tCallTarget& t : all) {
        if (std::uint64_t{t.Jal} + t.J < options.MinCalls || rows.RowAt(t.Target, cursor))
            continue;
        names.push_back("func_" + FormatOffset(t.Target).substr(2));
        addresses.push_back(t.Target);
    }
    std::vector<tNamedAddress> named;
    for (std::size_t i = 0; i < names.size(); ++i)
        named.push_back({addresses[i], names[i]});
    err.Flush();
    if (table == tSymbolFormat::Splat) {
        out << FormatSplatSymbols(named);
    } else if (table == tSymbolFormat::Pj64) {
        out << FormatPj64Symbols(named);
    } else {
        for (const tNamedAddress& n : named)
            out << FormatOffset(n.Address) << ',' << n.Name << "\r\n";
    }
}

int Targets(TOutput& out, TOutput& err, const tOptions& options) {
    const bool symbols = !options.SymbolFiles.empty() || !options.Addresses.empty();
    if (const std::optional<tSymbolFormat> table = SymbolFormatFromName(options.Format)) {
        TAppState state;
        LoadForCommand(state, err, options, symbols);
        TargetsAsSymbolFile(state, out, err, options, *table);
        return 0;
    }
    if (options.Refs && !symbols)
        RaiseCommandError("targets --refs needs a symbol file: the references are those of "
                          "its functions' addresses");
    const tResultFormat format = ResultFormatOf(options.Format);
    const tUnpacking unpacking = options.Decompress ? tUnpacking::Blocks : tUnpacking::None;
    // The targets of the pass named by the rows and written.
    const auto write = [&](TAppState& state, const TTargetBuckets& buckets,
                           const TCallerIndex& rows, TOutput& o, const tImageRows& image,
                           const std::function<void()>& begin) {
        // The segments as the overlay rule sees them: overlays that share RAM count their own
        // calls.
        const std::vector<tSegment> segments = state.RuleSegments(state.Segments());
        const std::vector<tSegmentTarget> shared = state.SharedTargets(unpacking, segments);
        // Each piece of the targets is named and kept as it is written.
        begin();
        WriteTargets(o, format, buckets,
                     {rows, state.SymbolTable, options.MinCalls, options.Unnamed, segments, shared},
                     state.Scanner.Workers(), image);
    };
    const tImageWork work = [&](TAppState& state, TOutput& o, const tImageRows& image,
                                const std::function<void()>& begin) {
        const TCallerIndex rows(state.SymbolTable);
        if (options.Refs) {
            std::vector<tSegment> segments;
            const std::vector<tSegmentTarget> all =
                state.TargetsWithReferences(unpacking, segments);
            begin();
            WriteTargetsWithReferences(
                o, format, all,
                {rows, state.SymbolTable, options.MinCalls, options.Unnamed, segments, {}}, image);
            return;
        }
        write(state, state.FindCallTargetBuckets(unpacking), rows, o, image, begin);
    };
    if (options.Files.size() == 1 && symbols && !options.Refs &&
        TSymbolsAlongside::Possible(options)) {
        // The pass needs none of the rows: the symbol files are read while it runs.
        TAppState state;
        LoadForCommand(state, err, options, false);
        err.Flush();
        TSymbolsAlongside reading(err, options, state.Scanner.Workers().Count());
        std::optional<TTargetBuckets> buckets;
        try {
            buckets.emplace(state.FindCallTargetBuckets(unpacking));
        } catch (...) {
            // A symbol file that cannot be read is told first, as when it is read before.
            reading.Join(state);
            throw;
        }
        const TCallerIndex rows = reading.Join(state);
        write(state, *buckets, rows, out, {&state.Status, state.RomInfo.Format, options.Image},
              [&] { err.Flush(); });
        return 0;
    }
    return Images(out, err, options, symbols, TargetsCsvHeading(true, options.Refs), work);
}

int Blocks(TOutput& out, TOutput& err, const tOptions& options) {
    const tResultFormat format = ResultFormatOf(options.Format);
    return Images(out, err, options, false, BlocksCsvHeading(true),
                  [&](TAppState& state, TOutput& o, const tImageRows& image,
                      const std::function<void()>& begin) {
                      // Each block written as the pass hands it on, the heading before the first.
                      std::optional<TBlocksWriter> writer;
                      const auto start = [&] {
                          if (!writer) {
                              begin();
                              writer.emplace(o, format, image);
                          }
                      };
                      state.ForEachImageBlock([&](const tBlock& block) {
                          start();
                          writer->Add(block);
                      });
                      start();
                      writer->Finish();
                  });
}

int Convert(TOutput& out, TOutput& err, const tOptions& options) {
    TAppState state;
    // A large map is read on the machine's threads.
    UseMachineThreads(state, options);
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

// How many single-character edits make `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// "unknown option --fromat (did you mean --format?)" for each word that CLI11 did not expect,
// the nearest option of the command named when one is near.
int UnknownOptions(const CLI::App& app, const CLI::ExtrasError& error) {
    const CLI::App* command = &app;
    for (const CLI::App* sub : app.get_subcommands())
        command = sub;
    std::vector<std::string> names;
    for (const CLI::Option* option : command->get_options())
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
    // CLI11 says "The following argument(s) was/were not expected: WORD ...".
    std::vector<std::string> words;
    {
        const std::string what = error.what();
        std::istringstream in(what.substr(what.find(':') + 1));
        for (std::string w; in >> w;)
            words.push_back(w);
    }
    for (const std::string& word : words) {
        std::cerr << "callsite64-cli: "
                  << (word.starts_with("-") ? "unknown option " : "unexpected argument ") << word;
        const std::string bare = word.substr(0, word.find('='));
        const std::string* best = nullptr;
        std::size_t distance = 3;
        for (const std::string& name : names)
            if (const std::size_t d = EditDistance(bare, name); d < distance) {
                distance = d;
                best = &name;
            }
        if (best && word.starts_with("-"))
            std::cerr << " (did you mean " << *best << "?)";
        std::cerr << '\n';
    }
    std::cerr << "Run with --help for more information.\n";
    return 2;
}

// A failure's message: an exhausted resource said as such, with the command and its files (the
// standard library's own words, "std::bad_alloc", tell neither).
std::string FailureText(const std::exception& e, const std::string& command,
                        const tOptions& options) {
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    const bool noThread = system && system->code() == std::errc::resource_unavailable_try_again;
    if (!dynamic_cast<const std::bad_alloc*>(&e) && !noThread)
        return MessageOf(e);
    std::vector<std::string> files = options.Files;
    if (files.empty() && !options.Image.empty())
        files.push_back(options.Image);
    files.insert(files.end(), options.SymbolFiles.begin(), options.SymbolFiles.end());
    std::string where = command;
    for (const std::string& file : files)
        where += " " + EscapeControlBytes(file);
    return where + (noThread ? ": cannot start a thread (" + std::string(e.what()) + ")"
                             : ": out of memory");
}

// A run of the program is short, and a page that the kernel gives it costs more than one that
// the heap gives it again: memory freed is kept for the next allocations (arrays of up to 8 MiB
// come from the heap, which keeps up to 16 MiB free) rather than given back at once, and the
// heap grows a megabyte at a time.
void KeepFreedMemory() {
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
    ::mallopt(M_TOP_PAD, 1 << 20);
}

} // namespace

int main(int argc, char** argv) try {
    // A closed pipe (`| head -1`) ends the program quietly, as it ends other tools.
    std::signal(SIGPIPE, SIG_DFL);
    IgnoreFileSizeSignal();
    KeepFreedMemory();
    CLI::App app{"Finds the J and JAL call sites of named functions in Nintendo 64 images.",
                 "callsite64-cli"};
    app.set_version_flag("-V,--version", std::string("callsite64-cli ") + CALLSITE64_VERSION);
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
    const auto addStrict = [&](CLI::App* command) {
        command->add_flag("--strict", options.Strict,
                          "Fail when a line of a symbol file is not a symbol, instead of saying so "
                          "and reading on");
    };
    const auto addFormat = [&](CLI::App* command, std::vector<std::string> formats) {
        command->add_option("-f,--format", options.Format, "Output format (the last one given)")
            ->check(CLI::IsMember(formats))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->capture_default_str();
    };
    const auto addThreads = [&](CLI::App* command) {
        command
            ->add_option(
                "-j,--threads", options.Threads,
                "Run on N threads (default: the processors the program may run on, at most 16)")
            ->type_name("N")
            ->transform(count)
            ->check(CLI::Range(1u, 256u));
    };
    const auto addSymbolFiles = [&](CLI::App* command) {
        command
            ->add_option("-s,--symbols", options.SymbolFiles,
                         "A symbol file (repeatable: their rows merged in order; - is standard "
                         "input); every file named is then an image")
            ->type_name("FILE")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        command
            ->add_option("--address", options.Addresses,
                         "Also a row for ADDR, named func_ADDR as splat names unnamed functions "
                         "(repeatable; hexadecimal with 0x or decimal digits); every file named "
                         "is then an image")
            ->type_name("ADDR")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->check(CLI::Validator(
                [](std::string& text) {
                    return ParseNumber(text, UINT32_MAX)
                               ? std::string()
                               : std::string("not an address (hexadecimal with 0x, or decimal)");
                },
                ""));
    };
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
    addFormat(info, {"text", "json"});

    auto* search = app.add_subcommand("search", "List the call sites of the symbols in an image");
    search
        ->add_option("FILES", options.Files,
                     "The images, then the symbol file (.cod, Project64 .sym, splat "
                     "symbol_addrs.txt, nm output, a GNU ld map or an ELF file; - is standard "
                     "input); with -s or --address, the images alone")
        ->type_name("IMAGE... [SYMBOLS]")
        ->required();
    addSymbolFiles(search);
    search
        ->add_option("--symbol", options.Selected,
                     "Search only the rows whose offset text or name is TEXT (repeatable)")
        ->type_name("TEXT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    addFormat(search, {"text", "csv", "json", "jsonl", "wide"});
    addThreads(search);
    addSymbolsFormat(search);
    addStrict(search);
    addSegments(search);
    search->add_flag("--refs", options.Refs,
                     "Also list the functions' addresses stored in words (PTR) and built by a "
                     "lui and an addiu or ori (HILO), with the lui's offset as hi_offset");
    search->add_flag("--decompress", options.Decompress,
                     "Unpack the Yaz0, Yay0 and MIO0 blocks and search their words in the place "
                     "of their packed bytes");

    auto* targets = app.add_subcommand(
        "targets", "List every address that the J and JAL words of an image call, named or not");
    targets
        ->add_option("FILES", options.Files,
                     "The images, then perhaps a symbol file that names the targets (- is "
                     "standard input); with -s or --address, or when every file is an image, "
                     "the images alone")
        ->type_name("IMAGE... [SYMBOLS]")
        ->required();
    addSymbolFiles(targets);
    addFormat(targets, {"text", "csv", "json", "jsonl", "splat", "cod", "pj64"});
    addThreads(targets);
    addSymbolsFormat(targets);
    addStrict(targets);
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
    blocks->add_option("IMAGES", options.Files, "The image files")
        ->type_name("IMAGE...")
        ->required();
    addFormat(blocks, {"text", "csv", "json", "jsonl"});
    addThreads(blocks);

    auto* convert = app.add_subcommand(
        "convert", "Write the function rows of a symbol file in another symbol file format");
    convert->add_option("SYMBOLS", options.Symbols, "The symbol file (- is standard input)")
        ->required();
    convert
        ->add_option("--from", options.SymbolsFormat,
                     "The symbol file's format; auto tells it by the file's contents")
        ->check(CLI::IsMember({"auto", "cod", "pj64", "splat", "nm", "map", "elf"}))
        ->capture_default_str();
    addStrict(convert);
    convert->add_option("--to", options.To, "The format to write")
        ->check(CLI::IsMember({"cod", "pj64", "splat"}))
        ->capture_default_str();
    convert
        ->add_option("-o,--output", options.Output,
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
    } catch (const CLI::ExtrasError& e) {
        return UnknownOptions(app, e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    if (*convert)
        options.SymbolFiles = {options.Symbols};
    if (*search || *targets) {
        // IMAGE... SYMBOLS, or with -s or --address, the images alone; for targets, which needs
        // no symbol file, also the images alone when every file named is one (two files swapped
        // still have the image last, refused as a symbol file).
        if (options.SymbolFiles.empty() && options.Addresses.empty() && options.Files.size() > 1 &&
            !(*targets &&
              std::all_of(options.Files.begin(), options.Files.end(), LooksLikeImage))) {
            options.SymbolFiles = {options.Files.back()};
            options.Files.pop_back();
        }
        const char* command = *search ? "search" : "targets";
        if (options.Files.empty()) {
            std::cerr << "callsite64-cli: " << command
                      << ": no image given\nRun with --help for more information.\n";
            return 2;
        }
        if (*search && options.SymbolFiles.empty() && options.Addresses.empty()) {
            std::cerr << "callsite64-cli: search: a symbol file is needed (IMAGE SYMBOLS, -s "
                         "FILE or --address ADDR)\nRun with --help for more information.\n";
            return 2;
        }
        if (*targets && options.Files.size() > 1 && SymbolFormatFromName(options.Format)) {
            std::cerr << "callsite64-cli: targets: --format " << options.Format
                      << " writes the targets of one image as a symbol file; "
                      << options.Files.size()
                      << " images given\nRun with --help for more information.\n";
            return 2;
        }
        options.Symbols = options.SymbolFiles.empty() ? std::string() : options.SymbolFiles.front();
    }
    if (*search || *targets || *blocks)
        options.Image = options.Files.front();

    // A command that fails leaves nothing on standard output, however far its output got.
    TOutput out(STDOUT_FILENO, std::size_t{1} << 20, tOutputRule::WholeOrNothing);
    TOutput err(STDERR_FILENO, std::size_t{64} << 10);
    try {
        const int status = *info      ? Info(out, options)
                           : *convert ? Convert(out, err, options)
                           : *blocks  ? Blocks(out, err, options)
                           : *targets ? Targets(out, err, options)
                                      : Search(out, err, options);
        err.Flush();
        out.Commit();
        return status;
    } catch (const std::exception& e) {
        out.Abandon();
        try {
            err << "callsite64-cli: "
                << FailureText(e, app.get_subcommands().front()->get_name(), options) << '\n';
            err.Flush();
        } catch (const TOutputError&) {
        }
        return 1;
    }
} catch (const std::bad_alloc&) {
    // Before the command line is read, or with no room left for the message: its words are
    // written as they are, the command line's among them.
    const auto say = [](const char* text) {
        if (::write(STDERR_FILENO, text, std::strlen(text)) < 0)
            return;
    };
    say("callsite64-cli:");
    for (int i = 1; i < argc; ++i) {
        say(" ");
        say(argv[i]);
    }
    say(": out of memory\n");
    return 1;
}

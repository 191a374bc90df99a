// Files that users pick by mistake or that change under the tool: each gives a clear message or a
// sound result, and nothing that was there before is lost.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/AppState.h"
#include "io/Errors.h"
#include "io/InputFile.h"
#include "reference/ReferenceScan.h"
#include "support/TestSupport.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

using tPairs = std::vector<std::pair<std::string, std::string>>;

// A file whose reading fails, as a disk that fails would, once a read would take it past
// `failAt` bytes.
class TFailingFile : public TInputFile {
public:
    TFailingFile(std::string path, std::string bytes, std::size_t failAt)
        : TInputFile(std::move(path), tNoFile{}), bytes_(std::move(bytes)), failAt_(failAt) {}

    std::size_t Read(void* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, bytes_.size() - pos_);
        if (pos_ + n > failAt_)
            RaiseFileError("read", Path(), EIO);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t failAt_;
    std::size_t pos_ = 0;
};

TEST(BadInput, TinyImages) {
    TTempDir dir;
    struct Case {
        const char* Name;
        std::string Bytes;
        bool Loaded;
    };
    const Case cases[] = {
        {"one-byte", "\x80", false},
        {"three-bytes", std::string("\x80\x37\x12", 3), false},
        {"four-bytes-of-code", std::string("\x0C\x00\x01\x00", 4), true},
        {"five-bytes-of-code", std::string("\x0C\x00\x01\x00\x0C", 5), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TAppState state;
        const std::string path = dir.Write(c.Name, c.Bytes);
        if (c.Loaded)
            EXPECT_NO_THROW(state.LoadRom(path));
        else
            EXPECT_THAT(
                [&] { state.LoadRom(path); },
                ThrowsMessage<TFileError>("Cannot read \"" + path + "\": Read beyond end of file"));
        EXPECT_EQ(!state.RomInfo.FileName.empty(), c.Loaded);
        state.SymbolTable.Add("0x80000400", "Boot");
        state.SearchAll();
        // The one whole word of code calls Boot; a trailing byte is never examined.
        EXPECT_EQ(state.Results.Count(), c.Loaded ? 1u : 0u);
    }
}

TEST(BadInput, ImageChangedAfterLoading) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', 0x4000);
    PutWord(image, 0x1000, 0x0C000100);
    PutWord(image, 0x3000, 0x0C000100);
    const std::string path = dir.Write("t.z64", image);

    TAppState state;
    state.LoadRom(path);
    state.SymbolTable.Add("0x80000400", "Boot");
    // Cut short: no longer the image loaded, and no rows of its first part.
    ASSERT_EQ(::truncate(path.c_str(), 0x2001), 0);
    EXPECT_THAT([&] { state.SearchAll(); },
                ThrowsMessage<TFileError>("Cannot read \"" + path +
                                          "\": the file changed since it was loaded: 16384 "
                                          "bytes then, 8193 now"));
    EXPECT_TRUE(state.Results.Empty());

    // Replaced by a file of the same size in another byte order: it is read in the order found
    // when it was loaded.
    dir.Write("t.z64", InFormat(image, FormatSwapedV64));
    state.Results.Clear();
    state.SearchAll();
    EXPECT_TRUE(state.Results.Empty());

    // Replaced by a directory.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_THAT([&] { state.SearchAll(); }, ThrowsMessage<TFileError>(HasSubstr("directory")));
    EXPECT_TRUE(state.Results.Empty());
    EXPECT_EQ(state.SymbolTable.Count(), 1u);
}

TEST(BadInput, ImageReadAsSymbolFile) {
    TAppState state;
    TRecordingMessenger messenger;
    const std::string path = SampleDir() + "/sample.z64";
    const std::string bytes = ReadFileBytes(path);
    // The image holds no CR, LF or Ctrl-Z byte, so it is one line, and one that is not a symbol.
    ASSERT_EQ(bytes.find_first_of(std::string("\r\n\x1A", 3)), std::string::npos);
    state.ReadSymbolFile(path, messenger);
    EXPECT_EQ(messenger.Messages,
              std::vector<std::string>{std::string(InvalidSymbolPrefix) + bytes});
    EXPECT_TRUE(state.SymbolTable.Empty());
}

// A read that fails part way through a scan keeps the matches of the blocks read before it.
TEST(BadInput, ReadFailingPartWayThroughAScanKeepsTheMatchesSoFar) {
    auto image = MakeImage("T", 'E', 4 * ScanBlockSize);
    const std::vector<tSymbol> symbols = {MakeSymbol({"0x80000400", "Boot"}),
                                          MakeSymbol({"0x80246000", "InitGame"})};
    for (std::size_t at = 0x40; at < image.size(); at += 4 * 997)
        PutWord(image, at, at % 8 ? symbols[0].JALWord : symbols[1].JWord);
    const std::string bytes(image.begin(), image.end());
    // Two blocks are read whole; the read of the third fails.
    TFailingFile file("t.z64", bytes, 2 * ScanBlockSize + 100);
    TScanner scanner;
    EXPECT_THAT([&] { scanner.Scan(file, FormatN64, symbols); },
                ThrowsMessage<TFileError>("Cannot read \"t.z64\": Input/output error"));
    const tCallMatches before = ReferenceScan(image.data(), 2 * ScanBlockSize, FormatN64, symbols);
    ASSERT_GT(before.size(), 10u);
    ASSERT_LT(before.size(), ReferenceScan(image.data(), image.size(), FormatN64, symbols).size());
    EXPECT_TRUE(scanner.Matches() == before);
}

// A read that fails part way through a symbol file keeps the rows and the messages of the lines
// read whole before it.
TEST(BadInput, ReadFailingPartWayThroughASymbolFileKeepsTheRowsSoFar) {
    std::string text = "bad line\r\n";
    for (int i = 0; i < 10000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "0x%08X,f%05d\r\n", 0x80000400u + 4u * i, i);
        text += line;
    }
    // The reader reads 64 KiB at a time: the first read is whole, the second fails. The first
    // 64 KiB end part way through a line.
    const std::size_t whole = 64 * 1024;
    ASSERT_NE(text[whole - 1], '\n');
    const std::size_t lastEnd = text.rfind('\n', whole - 1) + 1;
    TTempDir dir;
    TSortedRowList expected;
    TRecordingMessenger expectedMessages;
    ReadSymbolFile(dir.Write("part.cod", text.substr(0, lastEnd)), expected, expectedMessages);
    ASSERT_GT(expected.Count(), 3000u);

    TFailingFile file("t.cod", text, whole + 100);
    TSortedRowList table;
    TRecordingMessenger messenger;
    EXPECT_THAT([&] { ReadSymbolFile(file, table, messenger); },
                ThrowsMessage<TFileError>("Cannot read \"t.cod\": Input/output error"));
    EXPECT_EQ(RowPairs(table), RowPairs(expected));
    EXPECT_EQ(messenger.Messages, (std::vector<std::string>{"Invalid Symbol : bad line"}));
}

TEST(BadInput, HundredThousandRowsReadAndWritten) {
    TTempDir dir;
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "0x%08X,f%d\r\n", 0x80000000u + 4u * ((i * 7919) % 100000),
                      i);
        text += line;
    }
    TSortedRowList table;
    TRecordingMessenger messenger;
    ReadSymbolFile(dir.Write("big.cod", text), table, messenger);
    EXPECT_EQ(table.Count(), 100000u);
    EXPECT_TRUE(messenger.Messages.empty());
    WriteSymbolFile(dir.File("out.cod"), table);
    TSortedRowList back;
    ReadSymbolFile(dir.File("out.cod"), back, messenger);
    EXPECT_EQ(RowPairs(back), RowPairs(table));
}

// A save that fails part way, for any reason, leaves the previous file as it was and no stray
// file beside it.
void ExpectFailedSaveKeepsOld(const std::string& path, const std::string& old,
                              const TSortedRowList& table, const char* reason) {
    EXPECT_THAT([&] { WriteSymbolFile(path, table); },
                ThrowsMessage<TFileError>(
                    AllOf(HasSubstr("Cannot write \"" + path + "\""), HasSubstr(reason))));
    EXPECT_EQ(ReadFileBytes(path), old);
    const auto folder = std::filesystem::path(path).parent_path();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
}

TSortedRowList BigTable() {
    TSortedRowList table;
    std::vector<tRow> rows;
    for (int i = 0; i < 20000; ++i)
        rows.push_back(
            {"0x8000" + std::to_string(1000 + i), "function_number_" + std::to_string(i)});
    AppendRows(table, rows);
    return table;
}

TEST(BadInput, SaveBeyondTheFileSizeLimitKeepsTheOldFile) {
    TTempDir dir;
    std::filesystem::create_directory(dir.Path() / "d");
    const std::string old = "0x1,old\r\n";
    const std::string path = dir.Write("d/t.cod", old);
    const TSortedRowList table = BigTable();
    // A file may grow to 4 KiB here: the writes past it fail as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ExpectFailedSaveKeepsOld(path, old, table, "too large");
    ::setrlimit(RLIMIT_FSIZE, &saved);
}

// A small file system of our own, where the machine lets a test mount one.
class TSmallFileSystem {
public:
    explicit TSmallFileSystem(const std::string& where) : where_(where) {
        std::filesystem::create_directory(where);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~TSmallFileSystem() {
        if (mounted_)
            ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    bool MakeReadOnly() {
        return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
    }

private:
    std::string where_;
    bool mounted_ = false;
};

TEST(BadInput, SaveOntoAFullFileSystemKeepsTheOldFile) {
    TTempDir dir;
    TSmallFileSystem fs(dir.File("small"));
    if (!fs.Mounted())
        GTEST_SKIP() << "this machine does not let a test mount a file system";
    const std::string old = "0x1,old\r\n";
    const std::string path = dir.Write("small/t.cod", old);
    ExpectFailedSaveKeepsOld(path, old, BigTable(), "No space left on device");
}

TEST(BadInput, SaveOntoAReadOnlyFileSystemKeepsTheOldFile) {
    TTempDir dir;
    TSmallFileSystem fs(dir.File("ro"));
    if (!fs.Mounted())
        GTEST_SKIP() << "this machine does not let a test mount a file system";
    const std::string old = "0x1,old\r\n";
    const std::string path = dir.Write("ro/t.cod", old);
    ASSERT_TRUE(fs.MakeReadOnly());
    TSortedRowList table;
    table.Add("0x2", "new");
    ExpectFailedSaveKeepsOld(path, old, table, "Read-only file system");
}

TEST(BadInput, SaveOntoAFullDeviceIsRefused) {
    TSortedRowList table;
    table.Add("0x2", "new");
    EXPECT_THAT([&] { WriteSymbolFile("/dev/full", table); },
                ThrowsMessage<TFileError>(HasSubstr("not a regular file")));
}

// Hundreds of rounds of every command: memory does not grow (and LeakSanitizer, in the
// sanitizer build, finds nothing left over at the end).
TEST(Endurance, EveryCommandHundredsOfTimes) {
    TTempDir dir;
    TAppState state;
    TRecordingMessenger messenger;
    std::size_t afterWarmUp = 0;
    for (int round = 0; round < 300; ++round) {
        state.LoadRom(SampleDir() + "/sample.z64");
        state.ReadSymbolFile(SampleDir() + "/sample.cod", messenger);
        state.SearchAll();
        state.SearchSelected(3);
        state.AddSymbol("0x80000488", "StepAgain");
        state.DeleteSymbol(0);
        state.RenameResult(0, "Renamed");
        state.WriteSymbolFile(dir.File("t.cod"));
        ASSERT_EQ(state.Results.Count(), 17u);
        if (round == 10)
            afterWarmUp = ::mallinfo2().uordblks;
    }
    ASSERT_EQ(state.SymbolTable.Count(), 8u);
    EXPECT_TRUE(messenger.Messages.empty());
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(::mallinfo2().uordblks, afterWarmUp + 64 * 1024);
#else
    (void)afterWarmUp; // the sanitizer's allocator keeps freed memory aside
#endif
}

} // namespace

// Files that users pick by mistake or that change under the tool: each gives a clear message or a
// sound result, and nothing that was there before is lost.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/AppState.h"
#include "io/Errors.h"
#include "support/TestSupport.h"

namespace {

using tPairs = std::vector<std::pair<std::string, std::string>>;

std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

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
        const std::string message = Message([&] { state.LoadRom(path); });
        EXPECT_EQ(!state.RomInfo.FileName.empty(), c.Loaded);
        if (!c.Loaded) {
            EXPECT_EQ(message, "Cannot read \"" + path + "\": Read beyond end of file");
        }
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
    ASSERT_EQ(::truncate(path.c_str(), 0x2001), 0); // cut short: the later call is gone
    state.SearchAll();
    EXPECT_EQ(RowPairs(state.Results), (tPairs{{"Boot", "0x00001000"}}));

    // Replaced by a file in another byte order: it is read in the order found when it was loaded.
    dir.Write("t.z64", InFormat(image, FormatSwapedV64));
    state.Results.Clear();
    state.SearchAll();
    EXPECT_TRUE(state.Results.Empty());

    // Replaced by a directory.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_NE(Message([&] { state.SearchAll(); }).find("directory"), std::string::npos);
    EXPECT_TRUE(state.Results.Empty());
    EXPECT_EQ(state.SymbolTable.Count(), 1u);
}

TEST(BadInput, ImageReadAsSymbolFile) {
    TAppState state;
    TRecordingMessenger messenger;
    state.ReadSymbolFile(SampleDir() + "/sample.z64", messenger);
    // Its first byte 26 (Ctrl-Z) ends the input; each line before it was reported or kept.
    EXPECT_GE(messenger.Messages.size() + state.SymbolTable.Count(), 1u);
    for (const std::string& m : messenger.Messages)
        EXPECT_EQ(m.rfind("Invalid Symbol : ", 0), 0u);
    // Any row it gave came from a line whose second character is "x" or "X", or that begins with
    // "$"; searching with such rows fails with a clear message or finds what it finds.
    for (std::size_t i = 0; i < state.SymbolTable.Count(); ++i)
        EXPECT_FALSE(state.SymbolTable[i].Caption.empty() && state.SymbolTable[i].Detail.empty());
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
    const std::string message = Message([&] { WriteSymbolFile(path, table); });
    EXPECT_NE(message.find("Cannot write \"" + path + "\""), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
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
    EXPECT_NE(Message([&] { WriteSymbolFile("/dev/full", table); }).find("not a regular file"),
              std::string::npos);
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
#endif
}

} // namespace

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppState.h"
#include "io/Errors.h"
#include "support/TestSupport.h"
#include "symbols/SymbolFile.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

using tPairs = std::vector<std::pair<std::string, std::string>>;

struct tRead {
    tPairs Rows;
    std::vector<std::string> Messages;
};

tRead ReadBytes(const std::string& bytes) {
    TTempDir dir;
    TAppState state;
    state.Results.Add("old", "0x00000000");
    TRecordingMessenger messenger;
    state.ReadSymbolFile(dir.Write("t.cod", bytes), messenger);
    EXPECT_TRUE(state.Results.Empty());
    return {RowPairs(state.SymbolTable), messenger.Messages};
}

const tPairs ThreeRows = {
    {"$80001000", "Idle"}, {"0X80000400", "Boot"}, {"0x80246000", "InitGame"}};

TEST(SymbolFile, LineEnds) {
    struct Case {
        const char* Name;
        std::string Bytes;
        tPairs Rows;
        std::vector<std::string> Messages;
    };
    const Case cases[] = {
        {"crlf", "0x80246000,InitGame\r\n0X80000400,Boot\r\n$80001000,Idle\r\n", ThreeRows, {}},
        {"cr", "0x80246000,InitGame\r0X80000400,Boot\r$80001000,Idle\r", ThreeRows, {}},
        {"lf", "0x80246000,InitGame\n0X80000400,Boot\n$80001000,Idle\n", ThreeRows, {}},
        {"mixed", "0x80246000,InitGame\n0X80000400,Boot\r$80001000,Idle\r\n", ThreeRows, {}},
        {"no-end-after-last",
         "0x80246000,InitGame\r\n0X80000400,Boot\r\n$80001000,Idle",
         ThreeRows,
         {}},
        {"lf-cr-is-two-ends",
         "0x1,a\n\r0x2,b",
         {{"0x1", "a"}, {"0x2", "b"}},
         {"Invalid Symbol : "}},
        {"empty-line",
         "0x1,a\r\n\r\n0x2,b\r\n",
         {{"0x1", "a"}, {"0x2", "b"}},
         {"Invalid Symbol : "}},
        {"ctrl-z-ends-input",
         "0x1,a\r\n\x1A"
         "0x2,b\r\n",
         {{"0x1", "a"}},
         {}},
        {"ctrl-z-mid-line",
         "0x1,a\x1A"
         "bc\r\n0x2,b",
         {{"0x1", "a"}},
         {}},
        {"empty-file", "", {}, {}},
        {"nul-bytes-stay", std::string("0x1,a\0b\r\n", 9), {{"0x1", std::string("a\0b", 3)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const tRead read = ReadBytes(c.Bytes);
        EXPECT_EQ(read.Rows, c.Rows);
        EXPECT_EQ(read.Messages, c.Messages);
    }
}

TEST(SymbolFile, ValidityAndSplit) {
    struct Case {
        const char* Line;
        bool Valid;
        const char* Offset;
        const char* Name;
    };
    const Case cases[] = {
        {"0x80246000,InitGame", true, "0x80246000", "InitGame"},
        {"0X80246000,InitGame", true, "0X80246000", "InitGame"},
        {"zx,odd", true, "zx", "odd"},
        {"$80001000,Idle", true, "$80001000", "Idle"},
        {"0x80246000", true, "", "0x80246000"},
        {"0x80246000,a,b", true, "0x80246000", "a,b"},
        {"0x1 , spaced ", true, "0x1 ", " spaced "},
        {"0x1,", true, "0x1", ""},
        {"80246000,InitGame", false, "", ""},
        {"0", false, "", ""},
        {"", false, "", ""},
        {"$", true, "", "$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(IsValidSymbolLine(c.Line), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(ReadBytes(c.Line).Rows, (tPairs{{c.Offset, c.Name}}));
        }
    }
}

TEST(SymbolFile, InvalidLinesAreReportedOnceEachInFileOrder) {
    const tRead read = ReadBytes("80246000,InitGame\r\n0x1,ok\r\nbad\r\n0x2,ok2\r\n" +
                                 std::string(300, 'q') + ",long\r\n");
    EXPECT_EQ(read.Rows, (tPairs{{"0x1", "ok"}, {"0x2", "ok2"}}));
    EXPECT_EQ(read.Messages, (std::vector<std::string>{
                                 "Invalid Symbol : 80246000,InitGame", "Invalid Symbol : bad",
                                 "Invalid Symbol : " + std::string(300, 'q') + ",long"}));
}

TEST(SymbolFile, CommaFarIntoTheLineAndLongLines) {
    const std::string name = std::string(1 << 20, 'n');
    const std::string offset = "0x" + std::string(300, '1');
    const tRead read = ReadBytes(offset + "," + name + "\r\n0x2,b");
    ASSERT_EQ(read.Rows.size(), 2u);
    EXPECT_EQ(read.Rows[0], (std::pair{offset, name}));
}

// The reader takes the file in blocks of 64 KiB: lines and line ends that straddle a block's end
// read as any other.
TEST(SymbolFile, LinesAcrossTheReadersBlocks) {
    for (std::size_t shift = 0; shift < 6; ++shift) {
        SCOPED_TRACE(shift);
        const std::size_t block = 64 * 1024;
        const std::string first = "0x1," + std::string(block - 6 - shift, 'a');
        const std::string bytes =
            first + "\r\n0x2,b\r\r0x3,c\n0x4," + std::string(block, 'd') + "\r\n";
        const tRead read = ReadBytes(bytes);
        ASSERT_EQ(read.Rows.size(), 4u);
        EXPECT_EQ(read.Rows[0].second, first.substr(4));
        EXPECT_EQ(read.Rows[1], (std::pair<std::string, std::string>{"0x2", "b"}));
        EXPECT_EQ(read.Rows[2], (std::pair<std::string, std::string>{"0x3", "c"}));
        EXPECT_EQ(read.Rows[3].second, std::string(block, 'd'));
        EXPECT_EQ(read.Messages, std::vector<std::string>{"Invalid Symbol : "});
    }
}

TEST(SymbolFile, WriteThenReadGivesTheSameRows) {
    TTempDir dir;
    TSortedRowList table;
    AppendRows(table, {{"0x80246000", "InitGame"},
                       {"0X80000400", "Boot"},
                       {"$80001000", "Idle"},
                       {"0x80246000", "Alias"},
                       {"0x80000000", "name with spaces, and a comma \xE9"}});
    const std::string path = dir.File("out.cod");
    WriteSymbolFile(path, table);
    EXPECT_EQ(ReadFileBytes(path),
              "$80001000,Idle\r\n0x80000000,name with spaces, and a comma \xE9\r\n"
              "0X80000400,Boot\r\n0x80246000,InitGame\r\n0x80246000,Alias\r\n");
    TSortedRowList back;
    TRecordingMessenger messenger;
    ReadSymbolFile(path, back, messenger);
    EXPECT_EQ(RowPairs(back), RowPairs(table));
    EXPECT_TRUE(messenger.Messages.empty());
}

TEST(SymbolFile, HandAddedRowWithoutPrefixIsWrittenButInvalidWhenRead) {
    TTempDir dir;
    TAppState state;
    state.AddSymbol("80246000", "InitGame");
    state.WriteSymbolFile(dir.File("t.cod"));
    TRecordingMessenger messenger;
    state.ReadSymbolFile(dir.File("t.cod"), messenger);
    EXPECT_TRUE(state.SymbolTable.Empty());
    EXPECT_EQ(messenger.Messages, std::vector<std::string>{"Invalid Symbol : 80246000,InitGame"});
}

TEST(SymbolFile, EmptyTableGivesAnEmptyFileReplacingTheOldOne) {
    TTempDir dir;
    const std::string path = dir.Write("t.cod", "0x1,old\r\n");
    ::chmod(path.c_str(), 0640);
    WriteSymbolFile(path, TSortedRowList());
    EXPECT_EQ(ReadFileBytes(path), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the mode of the file it replaced
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(SymbolFile, SaveThroughSymbolicLinkWritesTheFileItNames) {
    TTempDir dir;
    std::filesystem::create_directory(dir.Path() / "real");
    const std::string real = dir.Write("real/t.cod", "0x1,old\r\n");
    std::filesystem::create_symlink("real/t.cod", dir.Path() / "link.cod");
    TSortedRowList table;
    table.Add("0x2", "new");
    WriteSymbolFile(dir.File("link.cod"), table);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "link.cod"));
    EXPECT_EQ(ReadFileBytes(real), "0x2,new\r\n");

    // A link to a file that does not exist yet makes that file, and stays a link.
    std::filesystem::create_symlink("real/new.cod", dir.Path() / "dangling.cod");
    WriteSymbolFile(dir.File("dangling.cod"), table);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "dangling.cod"));
    EXPECT_EQ(ReadFileBytes(dir.File("real/new.cod")), "0x2,new\r\n");
}

TEST(SymbolFile, FailedSaveLeavesThePreviousFileAsItWas) {
    TTempDir dir;
    const std::string old = dir.Write("keep.cod", "0x1,old\r\n");
    std::filesystem::create_directory(dir.Path() / "folder.cod");
    TSortedRowList table;
    table.Add("0x2", "new");
    struct Case {
        const char* Name;
        std::string Path;
        const char* Reason;
    };
    const Case cases[] = {
        {"missing-folder", dir.File("missing/t.cod"), "No such file or directory"},
        {"onto-a-directory", dir.File("folder.cod"), "directory"},
        {"onto-a-device", "/dev/null", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_THAT([&] { WriteSymbolFile(c.Path, table); },
                    ThrowsMessage<TFileError>(AllOf(HasSubstr(c.Path), HasSubstr(c.Reason))));
    }
    if (::geteuid() != 0) { // root writes into read-only folders
        std::filesystem::create_directory(dir.Path() / "ro");
        // A file the user may not write, in a folder they may not write either.
        const std::string inReadOnly = dir.Write("ro/t.cod", "0x1,old\r\n");
        ::chmod(inReadOnly.c_str(), 0444);
        ::chmod((dir.Path() / "ro").c_str(), 0555);
        EXPECT_THROW(WriteSymbolFile(inReadOnly, table), TFileError);
        EXPECT_EQ(ReadFileBytes(inReadOnly), "0x1,old\r\n");
    }
    EXPECT_EQ(ReadFileBytes(old), "0x1,old\r\n");
}

TEST(SymbolFile, ReadFailuresNameTheFile) {
    TTempDir dir;
    TAppState state;
    TRecordingMessenger messenger;
    for (const std::string& path : {dir.File("none.cod"), dir.Path().string()}) {
        SCOPED_TRACE(path);
        state.AddSymbol("0x1", "a");
        EXPECT_THAT([&] { state.ReadSymbolFile(path, messenger); },
                    ThrowsMessage<TFileError>(StartsWith("Cannot open \"" + path + "\": ")));
        EXPECT_TRUE(state.SymbolTable.Empty()); // emptied before the file is opened
    }
}

} // namespace

/*
 * Loads files from disk through TAppState::LoadRom and checks what it leaves behind: raw values in
 * RomInfo, display strings in Status, and an emptied symbol table and result list. A file that
 * cannot be opened, or is too short to tell its byte order, leaves no file name. A recognised file
 * with a cut header also throws, but its name stays in RomInfo while Status shows dashes.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/AppState.h"
#include "io/Errors.h"
#include "support/TestSupport.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

// Gathers the display strings so that one EXPECT_EQ compares them together and a failure shows
// them all.
struct tStatus {
    std::string FileName, Name, Country, Size, Format;
    bool operator==(const tStatus&) const = default;
};

// The values must follow the declaration order of tStatus; all are strings, so a swapped pair
// would still compile.
tStatus StatusOf(const TAppState& s) {
    return {s.Status.FileName, s.Status.Name, s.Status.Country, s.Status.Size, s.Status.Format};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// tStatus.
void PrintTo(const tStatus& s, std::ostream* os) {
    *os << "{" << s.FileName << "|" << s.Name << "|" << s.Country << "|" << s.Size << "|"
        << s.Format << "}";
}

// What Status shows after a failed load.
const tStatus Dashes{"-", "-", "-", "-", "-"};

TEST(LoadRom, HeaderFieldsAreTheSameInEveryByteOrder) {
    TTempDir dir;
    const auto image = MakeImage("MY GAME", 'J', 4096);
    const char* names[] = {"N64", "V64", "Swaped N64", "Swaped V64"};
    for (std::uint8_t format = 1; format <= 4; ++format) {
        SCOPED_TRACE(names[format - 1]);
        const std::string path =
            dir.Write("game" + std::to_string(format) + ".rom", InFormat(image, format));
        TAppState state;
        state.LoadRom(path);
        EXPECT_EQ(state.RomInfo.FileName, path);
        EXPECT_EQ(state.RomInfo.Format, format);
        // The name field keeps its full 20 bytes: 7 characters and 13 zero bytes of padding.
        EXPECT_EQ(state.RomInfo.Name, std::string("MY GAME") + std::string(13, '\0'));
        EXPECT_EQ(state.RomInfo.Country, 'J');
        EXPECT_EQ(state.RomInfo.Size, 4096);
        EXPECT_EQ(StatusOf(state), (tStatus{"game" + std::to_string(format) + ".rom",
                                            state.RomInfo.Name, "J", "4096", names[format - 1]}));
    }
}

TEST(LoadRom, NameKeepsAllTwentyBytesIncludingSpacesAndHighBytes) {
    TTempDir dir;
    auto image = MakeImage("MY GAME             ", 'E', 64);
    TAppState state;
    state.LoadRom(dir.Write("a.z64", image));
    EXPECT_EQ(state.RomInfo.Name, "MY GAME             ");
    EXPECT_EQ(state.RomInfo.Name.size(), 20u);

    // The same state is loaded a second time, so the new name must replace the old one. Bytes
    // above 0x7F must come through unchanged.
    image = MakeImage("\xB6\xDE\xD1 \xFF", 'E', 64);
    state.LoadRom(dir.Write("b.z64", image));
    EXPECT_EQ(state.RomInfo.Name.substr(0, 5), "\xB6\xDE\xD1 \xFF");
}

TEST(LoadRom, LargeImageSizeHasNoUnit) {
    TTempDir dir;
    const std::string path = dir.Write("big.z64", MakeImage("BIG", 'E', 64));
    // Extends the file to 8 MiB (8 * 1024 * 1024) with zero bytes, leaving the 64 bytes already
    // written as they were.
    ASSERT_EQ(::truncate(path.c_str(), 8388608), 0);
    TAppState state;
    state.LoadRom(path);
    EXPECT_EQ(state.Status.Size, "8388608");
}

TEST(LoadRom, FileWithoutByteOrderIsLoadedAsBigEndianCode) {
    TTempDir dir;
    const std::string path = dir.Write("raw.bin", std::string("\x01\x02\x03\x04", 4));
    TAppState state;
    state.LoadRom(path);
    EXPECT_EQ(state.RomInfo.FileName, path); // searchable
    EXPECT_EQ(state.RomInfo.Format, FormatN64);
    EXPECT_EQ(state.RomInfo.Size, 4);
    // RomInfo holds 'E' although the file has no header to read it from, while Status shows a dash
    // for the country.
    EXPECT_EQ(state.RomInfo.Country, 'E');
    EXPECT_EQ(state.RomInfo.Name, "");
    // The size carries the unit "bytes" here, unlike that of a recognised image.
    EXPECT_EQ(StatusOf(state), (tStatus{"raw.bin", "-", "-", "4 bytes", "N64"}));
}

TEST(LoadRom, ShortFiles) {
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        bool Loaded;
        const char* Error; // part of the message, or null for none
    };
    // Fewer than four bytes cannot tell the byte order, so nothing is loaded. With 63 bytes the
    // order is known but the 64-byte header is one short: LoadRom throws and the file name stays.
    // Four unrecognised bytes load without error, as no header is expected of them.
    const Case cases[] = {
        {"empty", {}, false, "Read beyond end of file"},
        {"three-bytes", {0x80, 0x37, 0x12}, false, "Read beyond end of file"},
        {"recognised-63-bytes", MakeImage("X", 'E', 63), true, "Read beyond end of file"},
        {"recognised-64-bytes", MakeImage("X", 'P', 64), true, nullptr},
        {"unrecognised-4-bytes", {1, 2, 3, 4}, true, nullptr},
    };
    TTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.Write(c.Name, c.Bytes);
        TAppState state;
        // Gives the final check something to find: the table must be emptied even when the load
        // throws.
        state.SymbolTable.Add("0x80000000", "x");
        if (c.Error) {
            EXPECT_THAT([&] { state.LoadRom(path); },
                        ThrowsMessage<TFileError>(AllOf(HasSubstr(c.Error), HasSubstr(path))));
            EXPECT_EQ(StatusOf(state), Dashes);
        } else {
            state.LoadRom(path);
        }
        EXPECT_EQ(!state.RomInfo.FileName.empty(), c.Loaded);
        EXPECT_TRUE(state.SymbolTable.Empty());
    }
}

TEST(LoadRom, FailureToOpenLeavesNothingLoaded) {
    TTempDir dir;
    ::mkfifo(dir.File("pipe").c_str(), 0600);
    struct Case {
        const char* Name;
        std::string Path;
        const char* Reason;
    };
    // Opening a pipe for reading normally waits for a writer, and /dev/zero never ends, so
    // accepting either could hang the test instead of failing it.
    const Case cases[] = {
        {"missing", dir.File("nothing.z64"), "No such file or directory"},
        {"directory", dir.Path().string(), "directory"},
        {"pipe", dir.File("pipe"), "pipe"},
        {"endless-device", "/dev/zero", "device"},
        {"random-device", "/dev/urandom", "device"},
        {"empty-device", "/dev/null", "device"},
        {"empty-path", "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TAppState state;
        // A good image is loaded first, so the checks below prove that a failed load clears the
        // old state and does not merely leave a fresh one untouched.
        state.LoadRom(dir.Write("ok.z64", MakeImage("OK", 'E', 64)));
        state.SymbolTable.Add("0x80000000", "a");
        state.Results.Add("a", "0x00000000");
        EXPECT_THAT([&] { state.LoadRom(c.Path); },
                    ThrowsMessage<TFileError>(AllOf(StartsWith("Cannot open \"" + c.Path + "\": "),
                                                    HasSubstr(c.Reason))));
        EXPECT_TRUE(state.RomInfo.FileName.empty());
        EXPECT_EQ(state.RomInfo.Format, FormatNone);
        EXPECT_EQ(StatusOf(state), Dashes);
        EXPECT_TRUE(state.SymbolTable.Empty());
        EXPECT_TRUE(state.Results.Empty());
    }
}

TEST(LoadRom, EmptiesBothListsButOpeningSymbolsAfterwardsKeepsTheImage) {
    TTempDir dir;
    const std::string rom = dir.Write("g.z64", MakeImage("G", 'E', 64));
    const std::string cod = dir.Write("g.cod", "0x80000400,Main\r\n");
    TAppState state;
    TRecordingMessenger messenger;
    // Symbols can be read before any image is loaded, but the next LoadRom discards them; to have
    // both, load the image first.
    state.ReadSymbolFile(cod, messenger);
    state.Results.Add("Main", "0x00001000");
    state.LoadRom(rom);
    EXPECT_TRUE(state.SymbolTable.Empty());
    EXPECT_TRUE(state.Results.Empty());
    // Reading the same file again refills the table and must leave RomInfo alone.
    state.ReadSymbolFile(cod, messenger);
    EXPECT_EQ(state.SymbolTable.Count(), 1u);
    EXPECT_EQ(state.RomInfo.FileName, rom);
}

} // namespace

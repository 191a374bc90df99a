// An image that another program truncates, extends or rewrites while the tool reads it: every
// search fails, naming the file, rather than giving the rows of part of it or of two contents.
#include <atomic>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppState.h"
#include "io/Errors.h"
#include "io/InputFile.h"
#include "reference/Packers.h"
#include "search/CallSearch.h"
#include "search/ImagePass.h"
#include "search/Workers.h"
#include "support/TestSupport.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr std::uint32_t JalBoot = 0x0C000100; // jal 0x80000400

// Gives the file a time of last change long past, so that a write now is told from it whatever
// the clock's grain.
void MakeOld(const std::string& path) {
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void Append(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

auto ChangedMessage(const std::string& path, const std::string& how) {
    return ThrowsMessage<TFileError>(
        AllOf(HasSubstr("Cannot read \"" + path + "\": the file changed "), HasSubstr(how)));
}

// Every command that reads the image, on one thread and on several, once the file has another
// size than it had when it was loaded.
TEST(ChangingImage, EverySearchOfAnImageThatChangedSizeSinceLoadingFails) {
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "truncated" : "extended");
        TTempDir dir;
        auto image = MakeImage("T", 'E', 3 << 20);
        for (std::size_t at = 0x1000; at < image.size(); at += 0x10000)
            PutWord(image, at, JalBoot);
        const std::string path = dir.Write("t.z64", image);
        TAppState state;
        state.LoadRom(path);
        state.SymbolTable.Add("0x80000400", "Boot");
        if (shrink)
            ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
        else
            Append(path, std::string(0x10000, '\0'));
        const auto failed = ChangedMessage(path, shrink ? "since it was loaded: 3145728 bytes "
                                                          "then, 1048576 now"
                                                        : "since it was loaded: 3145728 bytes "
                                                          "then, 3211264 now");
        state.Scanner.SetThreads(1);
        EXPECT_THAT([&] { state.SearchAll(); }, failed);
        EXPECT_TRUE(state.Results.Empty());
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            state.Scanner.SetThreads(threads);
            EXPECT_THAT([&] { state.FindCalls({0}, tUnpacking::None); }, failed);
            EXPECT_THAT([&] { state.FindCalls({0}, tUnpacking::Blocks); }, failed);
            EXPECT_THAT([&] { state.FindCalls({0}, tUnpacking::None, true); }, failed);
            EXPECT_THAT([&] { state.FindCallTargets(tUnpacking::None); }, failed);
            EXPECT_THAT([&] { state.FindCallTargets(tUnpacking::Blocks); }, failed);
            EXPECT_THAT([&] { state.FindImageBlocks(); }, failed);
        }
        // Loaded again, it is searched as it now is.
        state.LoadRom(path);
        state.SymbolTable.Add("0x80000400", "Boot");
        EXPECT_EQ(state.FindCalls({0}).size(), shrink ? 16u : 48u);
    }
}

// The pass changes the file at its first visit, so that the change falls where a reading would
// otherwise go on with it; on several threads a read meets it or, when every read was done
// before, the check at the end does.
TEST(ChangingImage, AnImageChangedPartWayThroughAPassFails) {
    struct tChange {
        const char* Name;
        void (*Make)(const std::string& path);
        const char* How;
    };
    const tChange changes[] = {
        {"truncated", [](const std::string& path) { ::truncate(path.c_str(), 1 << 20); },
         "while it was read"},
        {"extended", [](const std::string& path) { Append(path, std::string(4096, '\1')); },
         "while it was read"},
        {"rewritten in place",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             const std::string bytes = std::string(4096, '\2');
             if (::pwrite(fd, bytes.data(), bytes.size(), 3 << 20) < 0)
                 ADD_FAILURE() << "no write";
             ::close(fd);
         },
         "while it was read"},
    };
    for (const tChange& c : changes) {
        for (const bool unpack : {false, true}) {
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(std::string(c.Name) + (unpack ? ", unpacking, " : ", ") +
                             std::to_string(threads) + " threads");
                TTempDir dir;
                tRomInfo rom;
                rom.FileName = dir.Write("plain.bin", MipsLikeCode(5 << 20, 1));
                rom.Size = 5 << 20;
                rom.Format = FormatN64;
                MakeOld(rom.FileName);
                TWorkers workers(threads);
                tPassLayout layout;
                std::atomic<bool> changed = false;
                EXPECT_THAT(
                    [&] {
                        PassOverImage(
                            rom, {unpack, tWordOrder::BigEndian}, workers,
                            [&](std::size_t, const tWordRun&, const tBlock*, unsigned) {
                                if (!changed.exchange(true))
                                    c.Make(rom.FileName);
                            },
                            [](const std::vector<tBlock>&) {}, layout);
                    },
                    ChangedMessage(rom.FileName, c.How));
                EXPECT_TRUE(changed);
            }
        }
    }
}

// On one thread the scanner reads the file in order, with Read: a file that becomes shorter
// after the first block fails at the next, keeping the matches of the first.
class TShrinkingImage : public TInputFile {
public:
    TShrinkingImage(const std::string& path, std::int64_t size)
        : TInputFile(path, tKeptSize{size}) {}
    std::size_t Read(void* buffer, std::size_t size) override {
        const std::size_t n = TInputFile::Read(buffer, size);
        if (!shrunk_ && ::truncate(Path().c_str(), 100000) == 0)
            shrunk_ = true;
        return n;
    }

private:
    bool shrunk_ = false;
};

TEST(ChangingImage, AnImageShrunkPartWayThroughAScanInOrderFails) {
    TTempDir dir;
    auto image = MakeImage("T", 'E', 4 * ScanBlockSize);
    for (std::size_t at = 0x1000; at < image.size(); at += 0x1000)
        PutWord(image, at, JalBoot);
    const std::string path = dir.Write("t.z64", image);
    TShrinkingImage file(path, static_cast<std::int64_t>(image.size()));
    TScanner scanner;
    EXPECT_THAT(
        [&] {
            scanner.Scan(file, FormatN64, {MakeSymbol({"0x80000400", "Boot"})});
        },
        ThrowsMessage<TFileError>("Cannot read \"" + path +
                                  "\": the file changed while it was read: it ends at "
                                  "byte 100000 of the 245760 it had"));
    EXPECT_EQ(scanner.Matches().size(), ScanBlockSize / 0x1000 - 1); // those of the first block
}

} // namespace

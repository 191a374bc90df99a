// A file that must keep its size while it is read: another size at opening, a read that finds
// the end early and a change that no read met are failures that name the file.
#include <string>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/Errors.h"
#include "io/InputFile.h"
#include "support/TestSupport.h"

namespace {

using ::testing::ThrowsMessage;

// Gives the file a time of last change long past, so that a write now is told from it whatever
// the clock's grain.
void MakeOld(const std::string& path) {
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(InputFile, AKeptSizeMustBeTheFileSize) {
    TTempDir dir;
    const std::string path = dir.Write("t.z64", std::string(1000, 'x'));
    EXPECT_THAT([&] { TInputFile file(path, tKeptSize{1200}); },
                ThrowsMessage<TFileError>("Cannot read \"" + path +
                                          "\": the file changed since it was loaded: 1200 bytes "
                                          "then, 1000 now"));
    TInputFile file(path, tKeptSize{1000});
    std::string bytes(1000, '\0');
    EXPECT_EQ(file.ReadAt(0, bytes.data(), bytes.size()), 1000u);
    EXPECT_NO_THROW(file.CheckUnchanged());
}

TEST(InputFile, AFileThatChangesWhileItIsReadFails) {
    const std::string old(100000, 'a');
    struct tChange {
        const char* Name;
        void (*Make)(const std::string& path);
        // What a read of the first 60,000 bytes, then of the last 50,000, gives after it.
        bool FirstReadFails, SecondReadFails;
        std::string Message; // of CheckUnchanged, after "the file changed while it was read: "
    };
    const tChange changes[] = {
        {"truncated within the first read",
         [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 40000), 0); }, true, true,
         "100000 bytes then, 40000 now"},
        {"truncated after it",
         [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 70000), 0); }, false,
         true, "100000 bytes then, 70000 now"},
        {"grown",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(::write(fd, "more", 4), 4);
             ::close(fd);
         },
         false, false, "100000 bytes then, 100004 now"},
        {"written to, keeping its size",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "b", 1, 5000), 1);
             ::close(fd);
         },
         false, false, "it was written to"},
    };
    for (const tChange& c : changes) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const std::string path = dir.Write("t.z64", old);
        MakeOld(path);
        TInputFile file(path, tKeptSize{100000});
        c.Make(path);
        std::string bytes(60000, '\0');
        const auto readAt = [&](std::uint64_t offset, std::size_t size) {
            return file.ReadAt(offset, bytes.data(), size);
        };
        if (c.FirstReadFails) {
            EXPECT_THAT([&] { readAt(0, 60000); },
                        ThrowsMessage<TFileError>(
                            "Cannot read \"" + path +
                            "\": the file changed while it was read: it ends at byte 40000 of the "
                            "100000 it had"));
        } else {
            EXPECT_EQ(readAt(0, 60000), 60000u);
        }
        if (c.SecondReadFails) {
            EXPECT_THROW(readAt(50000, 50000), TFileError);
        } else {
            // Nothing past the size kept is read, however far the file now goes.
            EXPECT_EQ(readAt(50000, 60000), 50000u);
            EXPECT_EQ(readAt(100000, 4), 0u);
        }
        EXPECT_THAT(
            [&] { file.CheckUnchanged(); },
            ThrowsMessage<TFileError>("Cannot read \"" + path +
                                      "\": the file changed while it was read: " + c.Message));
    }
}

} // namespace

// Replacing a file's content: the previous file survives every failure, and a save changes
// nothing about the file but its content.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/Errors.h"
#include "io/SafeReplace.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t Nobody = 65534;

bool IsRoot() {
    return ::geteuid() == 0;
}

// The user that InChild(true, ...) runs as.
uid_t ChildUser() {
    return IsRoot() ? Nobody : ::geteuid();
}
gid_t ChildGroup() {
    return IsRoot() ? Nobody : ::getegid();
}

// What the save raised, or "" once it succeeded.
std::string Save(const std::string& path, const std::string& content) {
    try {
        TSafeReplace file(path);
        file.Write(content);
        file.Commit();
    } catch (const TFileError& e) {
        return e.what();
    }
    return {};
}

// Runs `body` in a child process, as the user nobody when `unprivileged` and the tests run as
// root, and returns the text it returned, or how the child ended if it did not return.
std::string InChild(bool unprivileged, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (unprivileged && IsRoot() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            out = "cannot become nobody";
        else
            out = body();
        if (::write(fds[1], out.data(), out.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "failed";
    return out;
}

// A child process running `body`, which can tell the parent it has come to a point and wait to
// be told to go on, so that a test stops it where it needs it. As InChild runs it: as nobody when
// `unprivileged` and the tests run as root, its result the text body returns.
class TChild {
public:
    TChild(bool unprivileged, const std::function<std::string(TChild&)>& body) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up_[0]);
            ::close(down_[1]);
            std::string out;
            if (unprivileged && IsRoot() &&
                (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
                out = "cannot become nobody";
            else
                out = body(*this);
            if (::write(up_[1], out.data(), out.size()) < 0)
                ::_exit(2);
            ::_exit(0);
        }
        ::close(up_[1]);
        ::close(down_[0]);
    }
    ~TChild() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
        ::close(up_[0]);
        ::close(down_[1]);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    pid_t Pid() const { return pid_; }

    // In the child: tells the parent, then waits until it says go on.
    void Pause() {
        if (::write(up_[1], "p", 1) != 1)
            ::_exit(3);
        char go;
        if (::read(down_[0], &go, 1) != 1)
            ::_exit(4);
    }

    // In the parent: waits until the child has paused; false if it ended first.
    bool WaitUntilPaused() {
        char c = 0;
        return ::read(up_[0], &c, 1) == 1 && c == 'p';
    }
    void GoOn() { EXPECT_EQ(::write(down_[1], "g", 1), 1); }
    // Whether the child has ended, without waiting for it.
    bool Ended() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            ended_ = true;
        return ended_;
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        Result();
    }
    // Waits for the end; what the body returned, or how the child ended if it did not return.
    std::string Result() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(up_[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        if (!ended_)
            ::waitpid(pid_, &status_, 0);
        ended_ = true;
        if (WIFSIGNALED(status_))
            return "killed by signal " + std::to_string(WTERMSIG(status_));
        if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0)
            return "failed";
        return out;
    }

private:
    int up_[2] = {-1, -1}, down_[2] = {-1, -1};
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// Whether process `pid` waits for a flock lock, as /proc/locks shows it: "N: -> FLOCK ... PID".
bool WaitsForLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, mode;
        long holder = 0;
        if (fields >> number >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" &&
            kind == "FLOCK" && holder == pid)
            return true;
    }
    return false;
}

std::set<std::string> Names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

void LimitFileSize(rlim_t bytes) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

std::string Content(std::size_t size, char seed) {
    std::string s(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return s;
}

// Equal contents, or where they first differ (large contents are not printed).
::testing::AssertionResult SameContent(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                         << " expected, differing from byte " << at;
}

// Folders that a child running as nobody can reach.
void OpenToAll(const TTempDir& dir) {
    ::chmod(dir.Path().c_str(), 0755);
}

TEST(SafeReplace, WritesGatheredAndLargeInOrderOrLeavesTheOldFile) {
    const std::string big = Content(200000, 'a');
    for (const bool linked : {false, true}) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(std::string(linked ? "hard-linked" : "single") +
                         (commit ? ", committed" : ", abandoned"));
            TTempDir dir;
            const std::string path = dir.Write("t.cod", "old\r\n");
            ::chmod(path.c_str(), 0604);
            if (linked)
                std::filesystem::create_hard_link(path, dir.Path() / "other.cod");
            const auto before = Names(dir.Path());
            std::string expected;
            {
                TSafeReplace file(path);
                for (const std::string& piece : {std::string("0x1,"), std::string(70000, 'x'),
                                                 std::string(",\r\n"), big, std::string("tail")}) {
                    file.Write(piece);
                    expected += piece;
                }
                if (commit)
                    file.Commit();
            }
            EXPECT_EQ(ReadFileBytes(path), commit ? expected : "old\r\n");
            if (linked) {
                EXPECT_EQ(ReadFileBytes(dir.File("other.cod")), ReadFileBytes(path));
            }
            EXPECT_EQ(Stat(path).st_mode & 07777, 0604u);
            EXPECT_EQ(Names(dir.Path()), before);
        }
    }
}

TEST(SafeReplace, NewFileGetsTheUsualMode) {
    TTempDir dir;
    const mode_t mask = ::umask(027);
    EXPECT_EQ(Save(dir.File("new.cod"), "0x1,a\r\n"), "");
    ::umask(mask);
    EXPECT_EQ(Stat(dir.File("new.cod")).st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileBytes(dir.File("new.cod")), "0x1,a\r\n");
}

TEST(SafeReplace, RefusesWhatAWriteInPlaceCouldNotWrite) {
    struct Case {
        const char* Name;
        uid_t Owner;
        mode_t Mode;
    };
    const Case cases[] = {
        {"own read-only file", ChildUser(), 0444},
        {"another user's file", 0, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Owner != ChildUser() && !IsRoot()) {
            std::cout << "skipped: only root can give a test another user's file\n";
            continue;
        }
        TTempDir dir;
        OpenToAll(dir);
        std::filesystem::create_directory(dir.Path() / "d");
        const std::string path = dir.Write("d/t.cod", "0x1,old\r\n");
        ASSERT_EQ(::chown(dir.File("d").c_str(), ChildUser(), ChildGroup()), 0);
        ASSERT_EQ(::chown(path.c_str(), c.Owner, c.Owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.Mode), 0);
        const std::string message = InChild(true, [&] { return Save(path, "0x2,new\r\n"); });
        EXPECT_EQ(message, "Cannot write \"" + path + "\": Permission denied");
        EXPECT_EQ(ReadFileBytes(path), "0x1,old\r\n");
        EXPECT_EQ(Stat(path).st_uid, c.Owner);
        EXPECT_EQ(Names(dir.Path() / "d"), std::set<std::string>{"t.cod"});
    }

    // Root writes read-only files in place, and so here.
    if (IsRoot()) {
        TTempDir dir;
        const std::string path = dir.Write("t.cod", "0x1,old\r\n");
        ::chmod(path.c_str(), 0444);
        EXPECT_EQ(Save(path, "0x2,new\r\n"), "");
        EXPECT_EQ(ReadFileBytes(path), "0x2,new\r\n");
        EXPECT_EQ(Stat(path).st_mode & 07777, 0444u);
    }
}

TEST(SafeReplace, KeepsOwnerAndGroup) {
    if (!IsRoot())
        GTEST_SKIP() << "only root can give a test another user's file";
    // Root saving another user's file: the new file is given to that user.
    {
        TTempDir dir;
        const std::string path = dir.Write("t.cod", "0x1,old\r\n");
        ASSERT_EQ(::chown(path.c_str(), Nobody, Nobody), 0);
        ::chmod(path.c_str(), 0640);
        EXPECT_EQ(Save(path, "0x2,new\r\n"), "");
        const struct stat st = Stat(path);
        EXPECT_EQ(st.st_uid, Nobody);
        EXPECT_EQ(st.st_gid, Nobody);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ReadFileBytes(path), "0x2,new\r\n");
    }
    // A user saving a file of root's that they may write, in their own folder: a new file could
    // not be root's, so the file is written in place and stays root's.
    {
        TTempDir dir;
        OpenToAll(dir);
        std::filesystem::create_directory(dir.Path() / "d");
        const std::string path = dir.Write("d/t.cod", "0x1,old\r\n");
        ASSERT_EQ(::chown(dir.File("d").c_str(), Nobody, Nobody), 0);
        ::chmod(path.c_str(), 0666);
        EXPECT_EQ(InChild(true, [&] { return Save(path, "0x2,new\r\n"); }), "");
        const struct stat st = Stat(path);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(ReadFileBytes(path), "0x2,new\r\n");
        EXPECT_EQ(Names(dir.Path() / "d"), std::set<std::string>{"t.cod"});
    }
}

// Files that renaming would not replace faithfully are rewritten in place, with a copy of the
// old content to put back.
class TInPlace : public ::testing::TestWithParam<bool> {
protected:
    // A hard-linked file in a folder of its own (false), or a file the user may write in a
    // folder they may not (true), with `old` in it; the temporary folder is tmp/.
    void Prepare(const std::string& old) {
        readOnlyFolder_ = GetParam();
        OpenToAll(dir_);
        std::filesystem::create_directory(dir_.Path() / "d");
        std::filesystem::create_directory(dir_.Path() / "tmp");
        path_ = dir_.Write("d/t.cod", old);
        if (!readOnlyFolder_)
            std::filesystem::create_hard_link(path_, dir_.Path() / "d" / "other.cod");
        for (const char* name : {"d", "tmp", "d/t.cod"})
            ASSERT_EQ(::chown(dir_.File(name).c_str(), ChildUser(), ChildGroup()), 0);
        if (readOnlyFolder_) {
            ASSERT_EQ(::chmod(dir_.File("d").c_str(), 0555), 0);
        }
        inode_ = Stat(path_).st_ino;
        names_ = Names(dir_.Path() / "d");
    }

    // Runs `body` where the folder's writability counts, with tmp/ as the temporary folder.
    std::string Run(const std::function<std::string()>& body) {
        return InChild(readOnlyFolder_, [&] {
            ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
            IgnoreFileSizeSignal();
            return body();
        });
    }

    // The file is the one it was, and nothing is left beside it or in the temporary folder.
    void ExpectSameFileNothingLeft() {
        EXPECT_EQ(Stat(path_).st_ino, inode_);
        EXPECT_EQ(Names(dir_.Path() / "d"), names_);
        EXPECT_TRUE(Names(dir_.Path() / "tmp").empty());
    }

    TTempDir dir_;
    bool readOnlyFolder_ = false;
    std::string path_;
    ino_t inode_ = 0;
    std::set<std::string> names_;
};

TEST_P(TInPlace, Saves) {
    Prepare("0x1,old\r\n");
    const std::string content = Content(150000, 'A');
    EXPECT_EQ(Run([&] { return Save(path_, content); }), "");
    EXPECT_EQ(ReadFileBytes(path_), content);
    if (!readOnlyFolder_) {
        EXPECT_EQ(ReadFileBytes(dir_.File("d/other.cod")), content);
    }
    ExpectSameFileNothingLeft();
}

TEST_P(TInPlace, FailedWriteIsPutBack) {
    const std::string old = Content(1000, '0');
    Prepare(old);
    const std::string message = Run([&] {
        LimitFileSize(4096);
        return Save(path_, Content(20000, 'A'));
    });
    EXPECT_EQ(message, "Cannot write \"" + path_ + "\": File too large");
    EXPECT_EQ(ReadFileBytes(path_), old);
    ExpectSameFileNothingLeft();
}

TEST_P(TInPlace, CopyThatCannotBePutBackIsNamed) {
    // The limit falls once the copy is made, below the old content's size.
    const std::string old = Content(8000, '0');
    Prepare(old);
    const std::string message = Run([&]() -> std::string {
        try {
            TSafeReplace file(path_);
            LimitFileSize(4096);
            file.Write(Content(20000, 'A'));
            file.Commit();
        } catch (const TFileError& e) {
            return e.what();
        }
        return {};
    });
    EXPECT_EQ(message.rfind("Cannot write \"" + path_ + "\": File too large; ", 0), 0u) << message;
    const std::string kept = "is kept in \"";
    const auto at = message.find(kept);
    ASSERT_NE(at, std::string::npos) << message;
    const std::string copy =
        message.substr(at + kept.size(), message.size() - at - kept.size() - 1);
    EXPECT_EQ(std::filesystem::path(copy).parent_path(),
              dir_.Path() / (readOnlyFolder_ ? "tmp" : "d"));
    EXPECT_EQ(ReadFileBytes(copy), old);
}

// Writes `first` and pauses (see TChild), then writes `rest` and commits.
std::string PausedSave(TChild& child, const std::string& path, const std::string& first,
                       const std::string& rest) {
    try {
        TSafeReplace file(path);
        file.Write(first);
        child.Pause();
        file.Write(rest);
        file.Commit();
    } catch (const TFileError& e) {
        return e.what();
    }
    return {};
}

TEST_P(TInPlace, ASecondSaveWaitsForTheFirstAndNeverMixesWithIt) {
    if (!std::ifstream("/proc/locks"))
        GTEST_SKIP() << "no /proc/locks to tell a save that waits for a lock";
    Prepare("0x1,old\r\n");
    const std::string first = Content(300000, 'A'), second = Content(600000, 'a');
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The first save stops half way through its content, holding the file.
        TChild one(readOnlyFolder_, [&](TChild& self) {
            ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
            return PausedSave(self, path_, first.substr(0, 150000), first.substr(150000));
        });
        ASSERT_TRUE(one.WaitUntilPaused());
        // The second either waits for the lock or, without one, writes all of its content
        // meanwhile; either way the first then goes on.
        TChild two(readOnlyFolder_, [&](TChild&) {
            ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
            return Save(path_, second);
        });
        while (!two.Ended() && !WaitsForLock(two.Pid()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(two.Ended()) << "the second save did not wait for the first";
        one.GoOn();
        EXPECT_EQ(one.Result(), "");
        EXPECT_EQ(two.Result(), "");
        // The second saved after the first: all of its content, and none of the first's.
        EXPECT_TRUE(SameContent(ReadFileBytes(path_), second));
        if (!readOnlyFolder_) {
            EXPECT_TRUE(SameContent(ReadFileBytes(dir_.File("d/other.cod")), second));
        }
        ExpectSameFileNothingLeft();
    }
}

TEST_P(TInPlace, ASaveKilledPartWayLeavesTheOldContentUnderItsStatedName) {
    const std::string old = Content(200000, '0');
    Prepare(old);
    const std::string copy =
        dir_.File(readOnlyFolder_ ? "tmp/t.cod.callsite64-old" : "d/t.cod.callsite64-old");
    {
        TChild save(readOnlyFolder_, [&](TChild& self) {
            ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
            return PausedSave(self, path_, Content(1 << 20, 'A'), "never written");
        });
        ASSERT_TRUE(save.WaitUntilPaused());
        save.Kill();
    }
    // The target holds the part of the new content written; the old content is whole.
    EXPECT_TRUE(SameContent(ReadFileBytes(path_), Content(1 << 20, 'A')));
    EXPECT_TRUE(SameContent(ReadFileBytes(copy), old));
    EXPECT_EQ(Stat(path_).st_ino, inode_);

    // That copy is never replaced: a later save is refused, naming it, and changes nothing.
    EXPECT_EQ(Run([&] { return Save(path_, "0x2,new\r\n"); }),
              "Cannot write \"" + path_ + "\": \"" + copy +
                  "\" is there already: a save that did not finish leaves the previous content "
                  "there; move it away first");
    EXPECT_TRUE(SameContent(ReadFileBytes(path_), Content(1 << 20, 'A')));
    EXPECT_TRUE(SameContent(ReadFileBytes(copy), old));
    // Once it is moved away, saving works again and leaves nothing behind.
    std::filesystem::remove(copy);
    EXPECT_EQ(Run([&] { return Save(path_, "0x2,new\r\n"); }), "");
    EXPECT_EQ(ReadFileBytes(path_), "0x2,new\r\n");
    ExpectSameFileNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(SafeReplace, TInPlace, ::testing::Bool(), [](const auto& test) {
    return test.param ? "ReadOnlyFolder" : "HardLinked";
});

TEST(SafeReplace, LongestNamesSave) {
    std::string accented;
    for (int i = 0; i < 127; ++i)
        accented += "\xC3\xA9";
    accented += "a";
    for (const std::string& name :
         {std::string(248, 'n'), std::string(251, 'n'), std::string(255, 'n'), accented}) {
        SCOPED_TRACE(name.size());
        TTempDir dir;
        const std::string path = dir.File(name);
        EXPECT_EQ(Save(path, "0x1,new\r\n"), "");
        {
            TSafeReplace file(path);
            file.Write("0x2,again\r\n");
            // The name made beside cuts no character in two.
            for (const std::string& other : Names(dir.Path())) {
                if (other == name)
                    continue;
                const std::string part = other.substr(1, other.size() - 8);
                EXPECT_EQ(name.rfind(part, 0), 0u);
                EXPECT_NE(static_cast<unsigned char>(name[part.size()]) & 0xC0, 0x80);
            }
            file.Commit();
        }
        EXPECT_EQ(ReadFileBytes(path), "0x2,again\r\n");
        EXPECT_EQ(Names(dir.Path()), std::set<std::string>{name});
    }
}

TEST(SafeReplace, SaveBeyondTheFileSizeLimitFailsWithoutEndingTheProgram) {
    TTempDir dir;
    std::filesystem::create_directory(dir.Path() / "d");
    const std::string path = dir.Write("d/t.cod", "0x1,old\r\n");
    TSortedRowList table;
    std::vector<tRow> rows;
    for (int i = 0; i < 5000; ++i)
        rows.push_back({"0x" + std::to_string(80000000 + i), "function_" + std::to_string(i)});
    AppendRows(table, rows);
    const std::string message = InChild(false, [&]() -> std::string {
        std::signal(SIGXFSZ, SIG_DFL);
        LimitFileSize(4096);
        IgnoreFileSizeSignal();
        try {
            WriteSymbolFile(path, table);
        } catch (const TFileError& e) {
            return e.what();
        }
        return "saved";
    });
    EXPECT_EQ(message, "Cannot write \"" + path + "\": File too large");
    EXPECT_EQ(ReadFileBytes(path), "0x1,old\r\n");
    EXPECT_EQ(Names(dir.Path() / "d"), std::set<std::string>{"t.cod"});
}

} // namespace

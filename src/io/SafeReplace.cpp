#include "io/SafeReplace.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/Errors.h"

namespace {

// Closes a descriptor on scope exit.
struct TDescriptorCloser {
    int Fd;
    ~TDescriptorCloser() {
        if (Fd >= 0)
            ::close(Fd);
    }
};

constexpr std::size_t BufferSize = 64 * 1024;

// The file that saving `path` must replace: a symbolic link is followed to the file it names,
// also when that file does not exist yet.
std::string ResolveTarget(const std::string& path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return target;
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = ::readlink(target.c_str(), link.data(), PATH_MAX);
        if (n < 0)
            RaiseFileError("write", path, errno);
        std::string next(link.data(), static_cast<std::size_t>(n));
        if (next.empty() || next[0] != '/') {
            const auto slash = target.find_last_of('/');
            if (slash != std::string::npos)
                next = target.substr(0, slash + 1) + next;
        }
        target = next;
    }
    RaiseFileError("write", path, ELOOP);
}

const char* FolderName(const std::string& dir) {
    return dir.empty() ? "." : dir.c_str();
}

// `base` shortened, at a character boundary, so that with `added` more bytes it fits the longest
// name of the folder `dir`.
std::string FittingBase(const std::string& dir, const std::string& base, std::size_t added) {
    const long limit = ::pathconf(FolderName(dir), _PC_NAME_MAX);
    const std::size_t nameMax = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    std::size_t keep = base.size();
    if (nameMax > added && keep > nameMax - added) {
        keep = nameMax - added;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            --keep;
    }
    return base.substr(0, keep);
}

// A new empty file in `dir` (empty or ending in "/"), named "." `base` "." and six random
// characters, and readable by its owner only; `base` is shortened to fit. Returns the
// descriptor, or -1 with errno set.
int MakeFileIn(const std::string& dir, const std::string& base, std::string& made) {
    made = dir + "." + FittingBase(dir, base, 8) + ".XXXXXX";
    return ::mkostemp(made.data(), O_CLOEXEC);
}

// Flushes a folder's names to the disk, as far as the file system allows.
void SyncFolder(const std::string& dir) {
    const int folder = ::open(FolderName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// Returns 0 or the errno of the failed write.
int WriteAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies the rest of `from` to `to`; returns 0 or the errno of what failed.
int CopyAll(int from, int to) {
    std::vector<char> buffer(BufferSize);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        if (const int err = WriteAllTo(to, buffer.data(), static_cast<std::size_t>(n)))
            return err;
    }
}

// Copies all of `from` to a new file in `dir`, flushed to the disk; returns 0 or the errno of
// what failed, in which case nothing is left.
int CopyInto(int from, const std::string& dir, const std::string& base, std::string& made) {
    const int to = MakeFileIn(dir, base, made);
    if (to < 0)
        return errno;
    int err = ::lseek(from, 0, SEEK_SET) < 0 ? errno : CopyAll(from, to);
    if (err == 0 && ::fsync(to) != 0)
        err = errno;
    if (::close(to) != 0 && err == 0)
        err = errno;
    if (err != 0)
        ::unlink(made.c_str());
    return err;
}

// Gives the complete file `from` the name `to` unless a file of that name exists; returns 0 or
// the errno of what failed, EEXIST for a name that is taken. File systems that cannot refuse to
// replace in the rename itself get a hard link, or else a rename after a look at the name.
int RenameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST)
        return EEXIST;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies all of `from` to `dir` + `name`, flushed to the disk before it gets that name, so that a
// file of that name always holds the whole copy. Returns 0 or the errno of what failed, EEXIST
// when a file of that name is there already; nothing is left but such a file.
int CopyAs(int from, const std::string& dir, const std::string& base, const std::string& name) {
    struct stat st {};
    if (::lstat((dir + name).c_str(), &st) == 0)
        return EEXIST;
    std::string made;
    if (const int err = CopyInto(from, dir, base, made))
        return err;
    if (const int err = RenameWithoutReplacing(made, dir + name)) {
        ::unlink(made.c_str());
        return err;
    }
    SyncFolder(dir);
    return 0;
}

std::string TemporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

} // namespace

TSafeReplace::TSafeReplace(const std::string& path)
    : path_(path), target_(ResolveTarget(path)), buffer_(BufferSize) {
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    if (!exists && errno != ENOENT)
        RaiseFileError("write", path_, errno);
    if (exists && !S_ISREG(old.st_mode))
        RaiseFileError("write", path_,
                       S_ISDIR(old.st_mode) ? "it is a directory" : "it is not a regular file");
    // Renaming needs only the folder to be writable; the file must be so too, as for a write
    // in place.
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
        RaiseFileError("write", path_, errno);

    const auto slash = target_.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    const bool dirWritable = ::faccessat(AT_FDCWD, FolderName(dir), W_OK | X_OK, AT_EACCESS) == 0;
    // A new file would part the target from its other names, or could not be made.
    if (exists && (old.st_nlink > 1 || !dirWritable)) {
        OpenInPlace(dir, base, dirWritable);
        return;
    }

    // The new file is made beside the target, so that the rename cannot cross file systems.
    fd_ = MakeFileIn(dir, base, temp_);
    if (fd_ < 0) {
        temp_.clear();
        RaiseFileError("write", path_, errno);
    }
    mode_t mode;
    if (exists) {
        struct stat made {};
        if (::fstat(fd_, &made) != 0)
            Fail(errno);
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
            ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
            // The new file would change hands: keep the target's by writing into it.
            Discard();
            OpenInPlace(dir, base, dirWritable);
            return;
        }
        // After fchown, which clears the set-user-ID and set-group-ID bits.
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd_, mode) != 0)
        Fail(errno);
}

void TSafeReplace::OpenInPlace(const std::string& dir, const std::string& base, bool dirWritable) {
    inPlace_ = true;
    // The lock is held through a descriptor of its own, from before the copy is made until the
    // copy is removed: closing the one written through does not end it. A save of the same file
    // waits here until the one before it has ended, and then copies what that one wrote.
    lockFd_ = ::open(target_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (lockFd_ < 0)
        RaiseFileError("write", path_, errno);
    while (::flock(lockFd_, LOCK_EX) != 0) {
        const int err = errno;
        if (err != EINTR)
            Fail(std::string("it cannot be locked against another save (") + std::strerror(err) +
                 ")");
    }
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
        Fail(errno);

    // The copy goes beside the target or, when that folder cannot be written or the copy cannot
    // be made there, into the temporary folder, under the target's name with OldCopySuffix.
    struct tPlace {
        std::string Dir;
        int Error = 0;
    };
    tPlace places[2] = {{dir, dirWritable ? 0 : EACCES}, {TemporaryFolder()}};
    for (tPlace& place : places) {
        if (place.Error != 0)
            continue;
        const std::string name =
            FittingBase(place.Dir, base, OldCopySuffix.size()) + std::string(OldCopySuffix);
        place.Error = CopyAs(lockFd_, place.Dir, base, name);
        if (place.Error == 0) {
            copy_ = place.Dir + name;
            break;
        }
        if (place.Error == EEXIST)
            Fail("\"" + place.Dir + name +
                 "\" is there already: a save that did not finish leaves the previous content "
                 "there; move it away first");
    }
    if (copy_.empty())
        Fail("no copy of the previous content could be made in \"" +
             std::string(FolderName(places[0].Dir)) + "\" (" + std::strerror(places[0].Error) +
             ") nor in \"" + places[1].Dir + "\" (" + std::strerror(places[1].Error) + ")");
    touched_ = true;
    if (::ftruncate(fd_, 0) != 0)
        Fail(errno);
}

TSafeReplace::~TSafeReplace() {
    if (finished_)
        return;
    if (touched_ && PutBack() != 0)
        copy_.clear(); // the only place the old content is left in
    Discard();
}

void TSafeReplace::Write(std::string_view bytes) {
    if (finished_)
        throw std::logic_error("TSafeReplace::Write after the end");
    if (used_ + bytes.size() > buffer_.size())
        Flush();
    if (bytes.size() >= buffer_.size()) {
        WriteOut(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void TSafeReplace::Commit() {
    if (finished_)
        throw std::logic_error("TSafeReplace::Commit after the end");
    Flush();
    if (::fsync(fd_) != 0)
        Fail(errno);
    const int closing = fd_;
    fd_ = -1; // closed below, whatever close() says
    if (::close(closing) != 0)
        Fail(errno);
    if (!inPlace_) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            Fail(errno);
        temp_.clear();
        // The rename itself reaches the disk with the folder.
        const auto slash = target_.find_last_of('/');
        SyncFolder(slash == std::string::npos ? std::string() : target_.substr(0, slash + 1));
    }
    // The new content is complete and flushed: only now does its copy go, and then the lock.
    finished_ = true;
    Discard();
}

void TSafeReplace::Flush() {
    const std::size_t size = used_;
    used_ = 0;
    WriteOut(buffer_.data(), size);
}

void TSafeReplace::WriteOut(const char* data, std::size_t size) {
    if (const int err = WriteAllTo(fd_, data, size))
        Fail(err);
}

void TSafeReplace::Fail(int errorNumber) {
    Fail(std::string(std::strerror(errorNumber)));
}

void TSafeReplace::Fail(const std::string& reason) {
    finished_ = true;
    std::string message = reason;
    if (touched_) {
        if (const int err = PutBack()) {
            message += std::string("; the previous content could not be put back (") +
                       std::strerror(err) + ") and is kept in \"" + copy_ + "\"";
            copy_.clear();
        }
    }
    Discard();
    RaiseFileError("write", path_, message);
}

int TSafeReplace::PutBack() {
    if (fd_ < 0) {
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0)
            return errno;
    }
    const int in = ::open(copy_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    const TDescriptorCloser closer{in};
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0)
        return errno;
    if (const int err = CopyAll(in, fd_))
        return err;
    return ::fsync(fd_) != 0 ? errno : 0;
}

void TSafeReplace::Discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    temp_.clear();
    if (!copy_.empty()) {
        // Also from the disk's names, so that no copy seems left behind after a power cut.
        if (::unlink(copy_.c_str()) == 0)
            SyncFolder(copy_.substr(0, copy_.find_last_of('/') + 1));
    }
    copy_.clear();
    if (lockFd_ >= 0)
        ::close(lockFd_);
    lockFd_ = -1;
}

void IgnoreFileSizeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

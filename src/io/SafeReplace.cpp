#include "io/SafeReplace.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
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

// A new empty file in `dir` (empty or ending in "/"), named "." `base` "." and six random
// characters, and readable by its owner only. `base` is shortened, at a character boundary, so
// that the name fits the folder's longest name. Returns the descriptor, or -1 with errno set.
int MakeFileIn(const std::string& dir, const std::string& base, std::string& made) {
    constexpr std::size_t Added = 8;
    const long limit = ::pathconf(FolderName(dir), _PC_NAME_MAX);
    const std::size_t nameMax = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
    std::size_t keep = base.size();
    if (nameMax > Added && keep > nameMax - Added) {
        keep = nameMax - Added;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            --keep;
    }
    made = dir + "." + base.substr(0, keep) + ".XXXXXX";
    return ::mkostemp(made.data(), O_CLOEXEC);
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
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0)
        RaiseFileError("write", path_, errno);
    const int in = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        Fail(errno);
    int err = 0;
    {
        const TDescriptorCloser closer{in};
        if (dirWritable)
            err = CopyInto(in, dir, base, copy_);
        if (!dirWritable || err != 0)
            err = CopyInto(in, TemporaryFolder(), base, copy_);
    }
    if (err != 0) {
        copy_.clear();
        Fail(std::string("no copy of the previous content could be made (") + std::strerror(err) +
             ")");
    }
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
        const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
        const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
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
    if (!copy_.empty())
        ::unlink(copy_.c_str());
    copy_.clear();
}

void IgnoreFileSizeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

/*
 * Opens a regular file and reads it with pread at explicit offsets, so the descriptor's own
 * position plays no part. Read adds a position on top of ReadAt, and ReadExactly and ReadRest go
 * through the virtual Read, so an override serves them too. The size and write time noted at
 * opening are what Holes, the kept-size reads and CheckUnchanged later measure the file against.
 */
#include "io/InputFile.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/Errors.h"

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "it is a directory";
    if (S_ISFIFO(mode))
        return "it is a pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device";
    if (S_ISSOCK(mode))
        return "it is a socket";
    return "it is not a file";
}

} // namespace

TInputFile::TInputFile(std::string path) : path_(std::move(path)) {
    if (path_.empty())
        RaiseFileError("open", path_, ENOENT);
    // O_NONBLOCK so that opening a pipe with no writer does not wait; it is refused below.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        RaiseFileError("open", path_, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // Saved first, since close may set errno itself.
        const int err = errno;
        ::close(fd_);
        RaiseFileError("open", path_, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        RaiseFileError("open", path_,
                       std::string("not a regular file (") + KindOf(st.st_mode) + ")");
    }
    // The flag was wanted for the open alone; failing to clear it is not treated as an error.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    // Both come from the descriptor, so they describe the opened file even if the path is given to
    // another one later.
    size_ = static_cast<std::int64_t>(st.st_size);
    modified_ = st.st_mtim;
}

TInputFile::TInputFile(std::string path, tKeptSize kept) : TInputFile(std::move(path)) {
    kept_ = true;
    // Raised from here, the file is closed by the destructor.
    if (size_ != kept.Size)
        RaiseFileError("read", path_,
                       "the file changed since it was loaded: " + std::to_string(kept.Size) +
                           " bytes then, " + std::to_string(size_) + " now");
}

// fd_ stays -1, which the destructor, Holes and CheckUnchanged take as nothing to do.
TInputFile::TInputFile(std::string path, tNoFile) : path_(std::move(path)) {}

TInputFile::~TInputFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t TInputFile::Read(void* buffer, std::size_t size) {
    // If ReadAt throws, the position stays where it was.
    const std::size_t n = ReadAt(position_, buffer, size);
    position_ += n;
    return n;
}

std::size_t TInputFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) {
    // Cuts the request at the kept size: with 100 bytes kept, 20 asked at offset 90 become 10, and
    // at offset 100 none. Testing offset first keeps the unsigned subtraction from wrapping.
    if (kept_) {
        const auto end = static_cast<std::uint64_t>(size_);
        size = offset < end ? static_cast<std::size_t>(std::min<std::uint64_t>(size, end - offset))
                            : 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    // pread may return less than asked before the end, so only 0 counts as the end.
    while (done < size) {
        const ssize_t n = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseFileError("read", path_, errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (kept_ && done < size)
        RaiseFileError("read", path_,
                       "the file changed while it was read: it ends at byte " +
                           std::to_string(offset + done) + " of the " + std::to_string(size_) +
                           " it had");
    return done;
}

void TInputFile::ReadExactly(void* buffer, std::size_t size) {
    if (Read(buffer, size) != size)
        RaiseFileError("read", path_, "Read beyond end of file");
}

std::string TInputFile::ReadRest() {
    std::string bytes;
    // Only a hint for the allocation; after a Skip past the end the subtraction would wrap, hence
    // the test.
    if (size_ > 0 && static_cast<std::uint64_t>(size_) > position_)
        bytes.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(size_) - position_));
    constexpr std::size_t Block = 256 * 1024;
    for (;;) {
        const std::size_t old = bytes.size();
        bytes.resize(old + Block);
        const std::size_t n = Read(bytes.data() + old, Block);
        bytes.resize(old + n);
        // Relies on Read falling short only at the end. A file of exactly two blocks takes a third
        // round that reads 0 bytes.
        if (n < Block)
            return bytes;
    }
}

std::vector<tFileHole> TInputFile::Holes(std::uint64_t minimum) {
    // Reads go by offset (pread), so moving the descriptor's position here changes none of them.
    constexpr int MostLooks = 4096;
    std::vector<tFileHole> holes;
    if (fd_ < 0)
        return holes;
    const off_t end = size_;
    off_t at = 0;
    // Looks for a hole, then for the data after it. In a 12288-byte file with a hole from 4096 to
    // 8192, the first round records that range and the second finds only the end, which stops the
    // loop.
    for (int look = 0; look < MostLooks && at < end; ++look) {
        const off_t hole = ::lseek(fd_, at, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            break; // no hole, or none that the file system tells
        off_t data = ::lseek(fd_, hole, SEEK_DATA);
        if (data < 0) {
            // ENXIO means that no data follows the hole.
            if (errno != ENXIO)
                break;
            data = end; // a hole to the end
        }
        // A file that has grown may have its next data past the size noted at opening.
        data = std::min(data, end);
        if (data <= hole)
            break; // the file changed between the two looks
        if (static_cast<std::uint64_t>(data - hole) >= minimum)
            holes.push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data)});
        at = data;
    }
    return holes;
}

void TInputFile::CheckUnchanged() const {
    if (fd_ < 0)
        return; // a stand-in, which reads from elsewhere
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        RaiseFileError("read", path_, errno);
    if (static_cast<std::int64_t>(st.st_size) != size_)
        RaiseFileError("read", path_,
                       "the file changed while it was read: " + std::to_string(size_) +
                           " bytes then, " + std::to_string(st.st_size) + " now");
    // Catches a rewrite that left the size the same.
    if (st.st_mtim.tv_sec != modified_.tv_sec || st.st_mtim.tv_nsec != modified_.tv_nsec)
        RaiseFileError("read", path_, "the file changed while it was read: it was written to");
}

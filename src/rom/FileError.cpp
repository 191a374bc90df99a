/*
 * Opens and reads files through POSIX calls and reports a failed open or read as a TFileError
 * naming the action, the path and the reason. The descriptor that OpenRegularFileForReading
 * returns belongs to the caller, who can pass it to ReadFully and leave the closing to a
 * TFileCloser.
 */
#include "rom/FileError.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void RaiseFileError(const std::string& action, const std::string& path, int errorNumber) {
    RaiseFileError(action, path, std::strerror(errorNumber));
}

void RaiseFileError(const std::string& action, const std::string& path, const std::string& reason) {
    throw TFileError(path, "Cannot " + action + " \"" + path + "\": " + reason);
}

int OpenRegularFileForReading(const std::string& path) {
    if (path.empty())
        RaiseFileError("open", path, ENOENT);
    // O_NONBLOCK so that opening a pipe with no writer does not wait; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        RaiseFileError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The close may overwrite errno, so the code from fstat is kept first. The close itself
        // must come before the raise, which throws and does not return.
        const int err = errno;
        ::close(fd);
        RaiseFileError("open", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        const char* kind = S_ISDIR(st.st_mode)                          ? "it is a directory"
                           : S_ISFIFO(st.st_mode)                       ? "it is a pipe"
                           : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device"
                           : S_ISSOCK(st.st_mode)                       ? "it is a socket"
                                                                        : "it is not a file";
        RaiseFileError("open", path, std::string("not a regular file (") + kind + ")");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::size_t ReadFully(int fd, const std::string& path, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    // A read may deliver less than asked: if 60 of 100 bytes arrive, the next pass asks for 40 at
    // out + 60. An interrupted read is repeated, and a zero count means the end of the file.
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RaiseFileError("read", path, errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

TFileCloser::~TFileCloser() {
    if (fd_ >= 0)
        ::close(fd_);
}

#include "Output.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "search/Workers.h"

namespace {

std::string ErrorText(int error) {
    return std::string("cannot write the output: ") + std::strerror(error);
}

// Whether `st` is /dev/null, whose bytes nobody sees.
bool IsDevNull(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
           st.st_rdev == null.st_rdev;
}

// An anonymous file in $TMPDIR (or /tmp) for held output: it goes with the program, whatever
// ends it.
int OpenHoldingFile() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string path = dir + "/callsite64-output-XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(path.c_str());
    }
    if (fd < 0)
        throw TOutputError(std::string("cannot write the output: cannot hold it in a temporary "
                                       "file in ") +
                           dir + ": " + std::strerror(errno));
    return fd;
}

} // namespace

TOutput::TOutput(int fd, std::size_t bufferSize, tOutputRule rule)
    : fd_(fd), capacity_(bufferSize) {
    buffer_.reserve(capacity_);
    if (rule != tOutputRule::WholeOrNothing)
        return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || IsDevNull(st))
        return; // a closed descriptor fails at the first write, as it would have
    whole_ = true;
    mode_ = tMode::Held;
    // A regular file at its end, not appended to by others, and not standard error's too (its
    // messages would go with the cut): written as the bytes come.
    const int flags = ::fcntl(fd_, F_GETFL);
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    struct stat err {};
    const bool sharedWithErr = fd_ != STDERR_FILENO && ::fstat(STDERR_FILENO, &err) == 0 &&
                               err.st_dev == st.st_dev && err.st_ino == st.st_ino;
    if (S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) && at == st.st_size &&
        !sharedWithErr) {
        mode_ = tMode::CutBack;
        start_ = at;
    }
}

TOutput::TOutput() : fd_(-1), capacity_(SIZE_MAX / 2) {}

TOutput::~TOutput() {
    if (whole_) {
        Abandon();
        return;
    }
    try {
        Flush();
    } catch (const TOutputError&) {
    }
}

void TOutput::Flush() {
    if (buffer_.empty() || fd_ < 0)
        return;
    try {
        WriteAll(buffer_.data(), buffer_.size());
    } catch (...) {
        buffer_.clear();
        throw;
    }
    buffer_.clear();
}

void TOutput::WriteThrough(std::string_view text) {
    WriteThrough(std::span(&text, 1));
}

void TOutput::WriteThrough(std::span<const std::string_view> texts) {
    if (fd_ < 0) {
        for (const std::string_view text : texts)
            buffer_.append(text);
        return;
    }
    Flush();
    WriteAll(texts);
}

void TOutput::Spill(std::string_view text) {
    Flush();
    if (text.size() >= capacity_)
        WriteAll(text.data(), text.size());
    else
        buffer_.append(text);
}

void TOutput::WriteAll(const char* data, std::size_t size) {
    const std::string_view text(data, size);
    WriteAll(std::span(&text, 1));
}

void TOutput::WriteAll(std::span<const std::string_view> texts) {
    if (failed_)
        return;
    if (mode_ == tMode::Held) {
        for (const std::string_view text : texts)
            Hold(text.data(), text.size());
    } else if (mode_ != tMode::Done) {
        WriteToFd(texts);
    }
}

void TOutput::WriteToFd(const char* data, std::size_t size) {
    const std::string_view text(data, size);
    WriteToFd(std::span(&text, 1));
}

void TOutput::WriteToFd(std::span<const std::string_view> texts) {
    // The texts in one call, for as many of them as the system takes at once.
    std::vector<iovec> parts;
    parts.reserve(texts.size());
    for (const std::string_view text : texts)
        if (!text.empty())
            parts.push_back({const_cast<char*>(text.data()), text.size()});
    std::size_t first = 0;
    while (first < parts.size()) {
        const auto n =
            ::writev(fd_, parts.data() + first,
                     static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed_ = true;
            throw TOutputError(ErrorText(errno));
        }
        if (mode_ == tMode::CutBack)
            cutBackBytes_ += static_cast<std::uint64_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            iovec& part = parts[first];
            const std::size_t taken = std::min(left, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            left -= taken;
            if (part.iov_len == 0)
                ++first;
        }
    }
}

void TOutput::Hold(const char* data, std::size_t size) {
    if (heldFile_ < 0 && held_.size() + size <= HeldInMemory) {
        // Made as large as it may grow at once: only the pages written to cost memory, and no
        // byte is copied twice.
        if (held_.capacity() < HeldInMemory)
            held_.reserve(HeldInMemory);
        held_.append(data, size);
        return;
    }
    try {
        if (heldFile_ < 0)
            heldFile_ = OpenHoldingFile();
        while (size > 0) {
            const ssize_t n = ::write(heldFile_, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throw TOutputError(
                    std::string("cannot write the output: cannot hold it in a temporary file: ") +
                    std::strerror(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            heldInFile_ += static_cast<std::uint64_t>(n);
        }
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void TOutput::Commit() {
    Flush();
    if (failed_)
        return;
    whole_ = false;
    if (mode_ == tMode::Held) {
        mode_ = tMode::Direct;
        WriteHeld();
    }
    mode_ = tMode::Direct;
}

void TOutput::WriteHeld() {
    const std::string inMemory = std::move(held_);
    held_ = {};
    // All of it goes at once now: a pipe takes it in fewer turns of its reader with room for
    // more (as much as the system lets a user give it; a pipe that keeps its size is as good).
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode) &&
        inMemory.size() + heldInFile_ > std::uint64_t{1} << 16)
        ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    WriteToFd(inMemory.data(), inMemory.size());
    if (heldFile_ < 0)
        return;
    // The rest from the temporary file, by the kernel where it can copy into the descriptor.
    off_t at = 0;
    bool byKernel = true;
    while (static_cast<std::uint64_t>(at) < heldInFile_) {
        const std::uint64_t left = heldInFile_ - static_cast<std::uint64_t>(at);
        if (byKernel) {
            const ssize_t n =
                ::sendfile(fd_, heldFile_, &at, std::min<std::uint64_t>(left, 1u << 30));
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            if (n < 0 && errno != EINVAL && errno != ENOSYS) {
                failed_ = true;
                throw TOutputError(ErrorText(errno));
            }
            byKernel = false;
        }
        // A descriptor that the kernel cannot copy into (a terminal): read and written.
        std::string block(std::min<std::uint64_t>(left, capacity_), '\0');
        const ssize_t got = ::pread(heldFile_, block.data(), block.size(), at);
        if (got <= 0) {
            failed_ = true;
            throw TOutputError(
                std::string("cannot write the output: cannot read its temporary file back: ") +
                std::strerror(got < 0 ? errno : EIO));
        }
        WriteToFd(block.data(), static_cast<std::size_t>(got));
        at += got;
    }
    DropHeld();
}

void TOutput::DropHeld() noexcept {
    held_ = {};
    if (heldFile_ >= 0)
        ::close(heldFile_);
    heldFile_ = -1;
    heldInFile_ = 0;
}

void TOutput::Abandon() noexcept {
    buffer_.clear();
    failed_ = true;
    if (!whole_)
        return;
    whole_ = false;
    // Back to where the file stood, when this output wrote to it and nothing else has since:
    // processes that share one file (xargs -P into one redirection) write to its end in turn,
    // and a cut would take the others' rows too. A file that cannot be cut, or that others
    // wrote to, keeps what it was given.
    struct stat st {};
    if (mode_ == tMode::CutBack && cutBackBytes_ != 0 && ::fstat(fd_, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) ==
            static_cast<std::uint64_t>(start_) + cutBackBytes_ &&
        ::ftruncate(fd_, start_) == 0)
        ::lseek(fd_, start_, SEEK_SET);
    DropHeld();
    mode_ = tMode::Done;
}

void TPiece::Grow(std::size_t size) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + size, std::size_t{4096}});
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ != 0)
        std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

namespace {

// A piece in its turn: without its lead when it is the first to hold bytes.
std::string_view PieceText(const TPiece& piece, bool& wroteAny) {
    std::string_view text = piece.View();
    if (!wroteAny)
        text.remove_prefix(std::min(piece.Lead, text.size()));
    wroteAny = wroteAny || !text.empty();
    return text;
}

// A cache line each: a thread that formats writes its piece's size at every row.
struct alignas(64) tSlot {
    TPiece Piece;
};

} // namespace

bool WritePieces(TOutput& out, std::size_t count, TWorkers& workers,
                 const std::function<void(std::size_t, TPiece&, unsigned)>& format,
                 std::size_t pieceBytes, unsigned threads, std::size_t mostAtOnce) {
    bool wroteAny = false;
    // At most one piece a thread and two more in flight, and no more than a dozen: pieces made
    // that far ahead of the writing only take fresh memory, whose first writes cost more than
    // the threads save (side by side with W1's targets on 15 threads, 17 slots against 10 to
    // 13 cost 0.7 to 1 ms of 5.5).
    std::vector<tSlot> slots(std::min<std::size_t>(std::size_t{workers.Count()} + 2, 12));
    constexpr std::size_t MostAtOnce = 4;
    RunInOrderRuns(
        workers, count, slots.size(), std::clamp<std::size_t>(mostAtOnce, 1, MostAtOnce),
        [&](std::size_t index, std::size_t slot, unsigned worker) {
            TPiece& piece = slots[slot].Piece;
            piece.Clear();
            piece.Reserve(pieceBytes);
            format(index, piece, worker);
        },
        [&](std::size_t, std::size_t pieces, std::size_t slot) {
            std::array<std::string_view, MostAtOnce> texts;
            for (std::size_t k = 0; k < pieces; ++k)
                texts[k] = PieceText(slots[(slot + k) % slots.size()].Piece, wroteAny);
            out.WriteThrough(std::span(texts.data(), pieces));
        },
        threads);
    return wroteAny;
}

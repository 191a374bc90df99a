#include "Output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "search/Workers.h"

TOutput::TOutput(int fd, std::size_t bufferSize) : fd_(fd), capacity_(bufferSize) {
    buffer_.reserve(capacity_);
}

TOutput::TOutput() : fd_(-1), capacity_(SIZE_MAX / 2) {}

TOutput::~TOutput() {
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
    if (fd_ < 0) {
        buffer_.append(text);
        return;
    }
    Flush();
    WriteAll(text.data(), text.size());
}

void TOutput::Spill(std::string_view text) {
    Flush();
    if (text.size() >= capacity_)
        WriteAll(text.data(), text.size());
    else
        buffer_.append(text);
}

void TOutput::WriteAll(const char* data, std::size_t size) {
    if (failed_)
        return;
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed_ = true;
            throw TOutputError(std::string("cannot write the output: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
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
void WritePiece(TOutput& out, const TPiece& piece, bool& wroteAny) {
    std::string_view text = piece.View();
    if (!wroteAny)
        text.remove_prefix(std::min(piece.Lead, text.size()));
    wroteAny = wroteAny || !text.empty();
    out.WriteThrough(text);
}

// A cache line each: a thread that formats writes its piece's size at every row.
struct alignas(64) tSlot {
    TPiece Piece;
};

} // namespace

bool WritePieces(TOutput& out, std::size_t count, TWorkers& workers,
                 const std::function<void(std::size_t, TPiece&, unsigned)>& format,
                 std::size_t pieceBytes) {
    bool wroteAny = false;
    // At most one piece a thread and two more in flight.
    std::vector<tSlot> slots(std::size_t{workers.Count()} + 2);
    RunInOrder(
        workers, count, slots.size(),
        [&](std::size_t index, std::size_t slot, unsigned worker) {
            TPiece& piece = slots[slot].Piece;
            piece.Clear();
            piece.Reserve(pieceBytes);
            format(index, piece, worker);
        },
        [&](std::size_t, std::size_t slot) { WritePiece(out, slots[slot].Piece, wroteAny); });
    return wroteAny;
}

#include "Output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <unistd.h>

#include "search/Workers.h"

TOutput::TOutput(int fd, std::size_t bufferSize) : fd_(fd), capacity_(bufferSize) {
    buffer_.reserve(capacity_);
}

TOutput::~TOutput() {
    try {
        Flush();
    } catch (const TOutputError&) {
    }
}

void TOutput::Flush() {
    if (buffer_.empty())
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

// The pieces between the formatting threads and the writing one. Piece i is formatted into slot
// i % slots once piece i - slots has been written. Each slot hands its piece back and forth by
// two counters of its own, so that a thread waits only for the one it needs. A piece is begun by
// the thread that takes its number first: a formatting thread, or the writing one when it comes
// to a piece no other has taken.
class TPiecePipeline {
public:
    using tFormat = std::function<void(std::size_t, TPiece&, unsigned)>;
    TPiecePipeline(std::size_t count, std::size_t slots, const tFormat& format,
                   std::size_t pieceBytes)
        : count_(count), format_(format), pieceBytes_(pieceBytes), slots_(slots) {
        for (std::size_t i = 0; i < slots; ++i)
            slots_[i].FreeFor.store(static_cast<std::uint32_t>(i));
    }

    // The indexes of pieces, and one past them, must lie below Stopped.
    static constexpr std::uint32_t Stopped = UINT32_MAX;

    // Formats the pieces no thread has taken, one after another, until none is left.
    void Format(unsigned worker) {
        try {
            for (std::size_t index = next_.load(std::memory_order_relaxed);;) {
                if (index >= count_ || stopped_.load(std::memory_order_acquire))
                    return;
                if (!next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed))
                    continue; // `index` is now the next piece not taken
                if (!FormatPiece(index, worker))
                    return;
                index = next_.load(std::memory_order_relaxed);
            }
        } catch (...) {
            Stop(std::current_exception());
        }
    }

    void Write(TOutput& out, bool& wroteAny, unsigned worker) {
        try {
            for (std::size_t index = 0; index < count_; ++index) {
                std::size_t untaken = index;
                if (next_.compare_exchange_strong(untaken, index + 1, std::memory_order_relaxed) &&
                    !FormatPiece(index, worker))
                    return;
                tSlot& slot = slots_[index % slots_.size()];
                if (!Await(slot.Ready, static_cast<std::uint32_t>(index + 1)))
                    return;
                WritePiece(out, slot.Piece, wroteAny);
                slot.FreeFor.store(static_cast<std::uint32_t>(index + slots_.size()),
                                   std::memory_order_release);
                slot.FreeFor.notify_all();
            }
        } catch (...) {
            Stop(std::current_exception());
        }
    }

    void Stop(std::exception_ptr error = nullptr) {
        if (error) {
            std::lock_guard lock(errorMutex_);
            if (!error_)
                error_ = error;
        }
        stopped_.store(true, std::memory_order_release);
        for (tSlot& slot : slots_) {
            slot.FreeFor.store(Stopped, std::memory_order_release);
            slot.FreeFor.notify_all();
            slot.Ready.store(Stopped, std::memory_order_release);
            slot.Ready.notify_all();
        }
    }

    // The first failure of a thread.
    std::exception_ptr Error() {
        std::lock_guard lock(errorMutex_);
        return error_;
    }

private:
    // Formats piece `index`, once its slot is free; false once the pipeline stops.
    bool FormatPiece(std::size_t index, unsigned worker) {
        tSlot& slot = slots_[index % slots_.size()];
        if (!Await(slot.FreeFor, static_cast<std::uint32_t>(index)))
            return false;
        slot.Piece.Clear();
        slot.Piece.Reserve(pieceBytes_);
        format_(index, slot.Piece, worker);
        slot.Ready.store(static_cast<std::uint32_t>(index + 1), std::memory_order_release);
        slot.Ready.notify_all();
        return true;
    }

    // Waits until `counter` is `value`; false once the pipeline stops.
    bool Await(std::atomic<std::uint32_t>& counter, std::uint32_t value) {
        for (;;) {
            const std::uint32_t now = counter.load(std::memory_order_acquire);
            if (stopped_.load(std::memory_order_acquire))
                return false;
            if (now == value)
                return true;
            counter.wait(now, std::memory_order_acquire);
        }
    }

    // A cache line each: a thread that formats writes its piece's size at every row.
    struct alignas(64) tSlot {
        TPiece Piece;
        std::atomic<std::uint32_t> FreeFor{0}; // the piece that may be formatted into it
        std::atomic<std::uint32_t> Ready{0};   // one past the piece formatted in it
    };
    const std::size_t count_;
    const tFormat& format_;
    const std::size_t pieceBytes_;
    std::vector<tSlot> slots_;
    std::atomic<std::size_t> next_{0}; // the first piece no thread has taken
    std::atomic<bool> stopped_{false};
    std::mutex errorMutex_;
    std::exception_ptr error_;
};

} // namespace

bool WritePieces(TOutput& out, std::size_t count, TWorkers& workers,
                 const std::function<void(std::size_t, TPiece&, unsigned)>& format,
                 std::size_t pieceBytes) {
    bool wroteAny = false;
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(workers.Count(), count));
    const std::size_t slots = std::size_t{threads} + 2;
    if (threads <= 1 || count >= TPiecePipeline::Stopped - slots) {
        TPiece piece;
        piece.Reserve(pieceBytes);
        for (std::size_t i = 0; i < count; ++i) {
            piece.Clear();
            format(i, piece, 0);
            WritePiece(out, piece, wroteAny);
        }
        return wroteAny;
    }
    TPiecePipeline pipeline(count, slots, format, pieceBytes);
    // The first job written, the others formatting; every failure is kept by the pipeline.
    workers.Run(threads, [&](std::size_t job, unsigned worker) {
        if (job == 0)
            pipeline.Write(out, wroteAny, worker);
        else
            pipeline.Format(worker);
    });
    if (const std::exception_ptr error = pipeline.Error())
        std::rethrow_exception(error);
    return wroteAny;
}

#include "Output.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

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

unsigned DefaultOutputThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

namespace {

// The pieces between the formatting threads and the writing one. Piece i is formatted into slot
// i % slots once piece i - slots has been written.
class TPiecePipeline {
public:
    TPiecePipeline(std::size_t count, std::size_t slots,
                   const std::function<void(std::size_t, TPiece&)>& format)
        : count_(count), format_(format), slots_(slots) {}

    void Format() {
        try {
            for (;;) {
                std::size_t index;
                {
                    std::unique_lock lock(mutex_);
                    free_.wait(lock, [&] {
                        return stop_ || next_ == count_ || next_ - written_ < slots_.size();
                    });
                    if (stop_ || next_ == count_)
                        return;
                    index = next_++;
                }
                tSlot& slot = slots_[index % slots_.size()];
                slot.Piece.Clear();
                format_(index, slot.Piece);
                {
                    std::lock_guard lock(mutex_);
                    slot.Ready = true;
                }
                ready_.notify_one();
            }
        } catch (...) {
            Stop(std::current_exception());
        }
    }

    void Write(TOutput& out) {
        for (std::size_t index = 0; index < count_; ++index) {
            tSlot& slot = slots_[index % slots_.size()];
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stop_ || slot.Ready; });
                if (stop_)
                    return;
            }
            out.WriteThrough(slot.Piece.View());
            {
                std::lock_guard lock(mutex_);
                slot.Ready = false;
                written_ = index + 1;
            }
            free_.notify_all();
        }
    }

    void Stop(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (error && !error_)
                error_ = error;
            stop_ = true;
        }
        free_.notify_all();
        ready_.notify_one();
    }

    // The first failure of a formatting thread.
    std::exception_ptr Error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    struct tSlot {
        TPiece Piece;
        bool Ready = false;
    };
    const std::size_t count_;
    const std::function<void(std::size_t, TPiece&)>& format_;
    std::vector<tSlot> slots_;
    std::mutex mutex_;
    std::condition_variable free_, ready_;
    std::size_t next_ = 0, written_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
};

} // namespace

void WritePieces(TOutput& out, std::size_t count, unsigned threads,
                 const std::function<void(std::size_t, TPiece&)>& format) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    TPiecePipeline pipeline(count, std::size_t{2} * threads, format);
    {
        std::vector<std::jthread> workers;
        // Declared after the workers, so that it ends first: the threads are told to stop,
        // whatever the way out, before they are joined.
        struct tStopper {
            TPiecePipeline& Pipeline;
            ~tStopper() { Pipeline.Stop(); }
        } stopper{pipeline};
        if (threads > 1) {
            workers.reserve(threads);
            try {
                for (unsigned i = 0; i < threads; ++i)
                    workers.emplace_back([&pipeline] { pipeline.Format(); });
            } catch (const std::system_error&) {
                // Fewer threads than asked do the same work; without any, this one does it.
            }
        }
        if (workers.empty()) {
            TPiece piece;
            for (std::size_t i = 0; i < count; ++i) {
                piece.Clear();
                format(i, piece);
                out.WriteThrough(piece.View());
            }
            return;
        }
        pipeline.Write(out);
    }
    if (const std::exception_ptr error = pipeline.Error())
        std::rethrow_exception(error);
}

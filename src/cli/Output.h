#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// Standard output or standard error could not be written: "cannot write the output: <reason>".
class TOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes to a file descriptor in large writes. Every write and the final flush are checked; a
// failure is a TOutputError. Nothing is written until the buffer fills or Flush is called.
class TOutput {
public:
    explicit TOutput(int fd, std::size_t bufferSize = std::size_t{1} << 20);
    // Output kept in memory, for a part of the output made before its turn: nothing is written,
    // Kept() is all that was, until Clear().
    TOutput();
    ~TOutput(); // flushes what it can, quietly
    TOutput(const TOutput&) = delete;
    TOutput& operator=(const TOutput&) = delete;

    TOutput& operator<<(std::string_view text) {
        if (buffer_.size() + text.size() > capacity_)
            Spill(text);
        else
            buffer_.append(text);
        return *this;
    }
    TOutput& operator<<(char c) {
        if (buffer_.size() >= capacity_)
            Flush();
        buffer_.push_back(c);
        return *this;
    }
    // Room for `size` more bytes appended directly to the buffer. Appending more makes the
    // buffer grow past its size, once: the next call writes it out.
    std::string& Reserve(std::size_t size) {
        if (buffer_.size() + size > capacity_)
            Flush();
        return buffer_;
    }
    // What is buffered, then `text` straight from where it lies, without copying it.
    void WriteThrough(std::string_view text);
    void Flush();
    std::string_view Kept() const { return buffer_; }
    // Empties what is kept; the memory stays for what comes next.
    void Clear() { buffer_.clear(); }

private:
    void Spill(std::string_view text);
    void WriteAll(const char* data, std::size_t size);

    int fd_;
    std::size_t capacity_;
    std::string buffer_;
    bool failed_ = false;
};

// A piece of output built in place. Unlike std::string, making room does not fill it: a row
// asks for more room than it takes, and filling that cost as much as writing the row.
class TPiece {
public:
    // At least `size` bytes to write at End(), which Commit then takes.
    char* Room(std::size_t size) {
        if (capacity_ - size_ < size)
            Grow(size);
        return data_.get() + size_;
    }
    char* End() { return data_.get() + size_; }
    void Commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    void Append(std::string_view text) {
        char* at = Room(text.size());
        text.copy(at, text.size());
        size_ += text.size();
    }
    std::string_view View() const { return {data_.get(), size_}; }
    std::size_t Size() const { return size_; }
    // Empties the piece; it keeps its memory for the next.
    void Clear() {
        size_ = 0;
        Lead = 0;
    }
    // How many bytes at its start are left out when no piece before it held any: a separator
    // that only rows after other rows take.
    std::size_t Lead = 0;
    // Room for `size` bytes in all, made at once.
    void Reserve(std::size_t size) {
        if (capacity_ < size)
            Grow(size - size_);
    }

private:
    void Grow(std::size_t size);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

class TWorkers;

// Writes `count` pieces to `out` in order. `format(index, piece, worker)` appends piece `index` to
// the empty `piece`; `worker` names the thread (below workers.Count()), for scratch memory of its
// own. The threads of `workers` format the pieces ahead of the writing, at most one piece a thread
// and two more in flight, each in memory kept from one piece to the next and made `pieceBytes`
// large at first; one of them writes the pieces in order, and formats a piece itself when no
// other thread has begun it (with one thread it formats and writes each in turn). A failure to
// write or to format stops the work and is thrown here, after every thread has left it.
// Returns whether any piece held bytes.
bool WritePieces(TOutput& out, std::size_t count, TWorkers& workers,
                 const std::function<void(std::size_t, TPiece&, unsigned)>& format,
                 std::size_t pieceBytes = 0);

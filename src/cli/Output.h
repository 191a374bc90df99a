#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

// Standard output or standard error could not be written: "cannot write the output: <reason>".
class TOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a reader of the descriptor sees of a command that fails part way.
enum class tOutputRule {
    Streamed, // every byte as it is written (standard error: the messages up to the failure)
    // All of the output once Commit is called, or none of it (standard output). A regular file
    // is written as the bytes come and cut back to where it stood when the command fails (unless
    // another process has written to it since: then it keeps the bytes of both); a
    // pipe, a terminal or another file that is not at its end is given the bytes at Commit, held
    // until then in memory and, beyond HeldInMemory, in a temporary file of $TMPDIR that no name
    // leads to. /dev/null, which shows nothing, is written as the bytes come.
    WholeOrNothing,
};

// Writes to a file descriptor in large writes. Every write and the final flush are checked; a
// failure is a TOutputError. Nothing is written until the buffer fills or Flush is called.
class TOutput {
public:
    explicit TOutput(int fd, std::size_t bufferSize = std::size_t{1} << 20,
                     tOutputRule rule = tOutputRule::Streamed);
    // Output kept in memory, for a part of the output made before its turn: nothing is written,
    // Kept() is all that was, until Clear().
    TOutput();
    // Streamed: flushes what it can, quietly. Whole or nothing: without Commit, as Abandon.
    ~TOutput();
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
    // What is buffered, then `texts` one after another, each from where it lies, in one write
    // where the descriptor takes them (fewer, larger writes fill a file's cache faster).
    void WriteThrough(std::span<const std::string_view> texts);
    void Flush();
    // The command cannot fail any more: everything written goes out, and what follows as it
    // comes. A write that fails here is a TOutputError, as any other.
    void Commit();
    // The command failed: none of what was written goes out (a regular file is cut back to
    // where it stood), nor what follows. Quiet.
    void Abandon() noexcept;

    // How many bytes a held output keeps in memory before it goes on in a temporary file.
    static constexpr std::size_t HeldInMemory = std::size_t{16} << 20;

    std::string_view Kept() const { return buffer_; }
    // Empties what is kept; the memory stays for what comes next.
    void Clear() { buffer_.clear(); }

private:
    enum class tMode { Direct, CutBack, Held, Done };
    void Spill(std::string_view text);
    void WriteAll(const char* data, std::size_t size);
    void WriteAll(std::span<const std::string_view> texts);
    void WriteToFd(const char* data, std::size_t size);
    void WriteToFd(std::span<const std::string_view> texts);
    void Hold(const char* data, std::size_t size);
    void WriteHeld();
    void DropHeld() noexcept;

    int fd_;
    std::size_t capacity_;
    std::string buffer_;
    bool failed_ = false;
    tMode mode_ = tMode::Direct;
    bool whole_ = false;             // tOutputRule::WholeOrNothing, until Commit or Abandon
    off_t start_ = 0;                // CutBack: the file's size and place when the output began
    std::uint64_t cutBackBytes_ = 0; // CutBack: the bytes written since
    std::string held_;               // Held: the first bytes
    int heldFile_ = -1;              // Held: the bytes after them, when there are more
    std::uint64_t heldInFile_ = 0;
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
// write or to format stops the work and is thrown here, after every thread has left it. At most
// `threads` threads take part (0: all of them). The pieces made by the time one's turn comes are
// written with it in one write, at most `mostAtOnce` of them. Returns whether any piece held
// bytes.
bool WritePieces(TOutput& out, std::size_t count, TWorkers& workers,
                 const std::function<void(std::size_t, TPiece&, unsigned)>& format,
                 std::size_t pieceBytes = 0, unsigned threads = 0, std::size_t mostAtOnce = 1);

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class TInputFile;

// The lines of a symbol file, without their line ends: a CR, an LF or a CR LF ends a line; the
// byte 26 (Ctrl-Z) ends the input. A file is read in blocks through one buffer that is reused, so
// that a big file is never all in memory (touching fresh pages costs more than reading lines); a
// text in memory is read through the same buffer.
//
// Every line lies in memory with at least Padding readable bytes after its end, so that a scan
// may load sixteen bytes wherever it is in a line and drop those past the end, rather than take
// a byte and a branch at a time: the fields of symbol lines are short and of every length, which
// a branch mispredicts.
class TLineReader {
public:
    static constexpr std::size_t BlockSize = 64 * 1024;
    static constexpr std::size_t Padding = 16;

    // Reads the file from its current position.
    explicit TLineReader(TInputFile& file);
    // Reads the file from `offset` on, with ReadAt: the file's position does not move, so that
    // several readers may read parts of one file at once.
    TLineReader(TInputFile& file, std::uint64_t offset);
    // Reads `text`, which must outlive the reader.
    explicit TLineReader(std::string_view text);

    // The next line, valid until the next call; false at the end of the input.
    bool Next(std::string_view& line);
    // The number of the line Next gave last, from 1.
    std::uint64_t Number() const { return number_; }
    // Where `line`, the line Next gave last, begins in the input: the file offset of its first
    // byte (for a text, its index).
    std::uint64_t OffsetOf(std::string_view line) const {
        return start_ + static_cast<std::uint64_t>(line.data() - buffer_.get());
    }

    // Goes on reading a file with ReadAt from `offset` on, as a new reader would, keeping the
    // buffer: one reader can read many parts of a file without touching fresh memory for each.
    void Restart(TInputFile& file, std::uint64_t offset);

private:
    // Moves the unread part to the front (doubling the buffer for a line longer than it) and
    // reads after it until the buffer is full or the input ends.
    void Refill();

    TInputFile* file_ = nullptr;
    bool readAt_ = false;     // reads with ReadAt from start_ + size_
    std::uint64_t start_ = 0; // where the buffer's first byte lies in the input
    std::string_view text_;   // the part of a text not yet in the buffer
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = BlockSize;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    bool eof_ = false;
    std::uint64_t number_ = 0;
};

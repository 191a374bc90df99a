#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The size that a file must keep while it is read: an image's, as it was when it was loaded.
struct tKeptSize {
    std::int64_t Size = 0;
};

// A range of a file for which the file system keeps no data (a hole of a sparse file): it reads
// as zero bytes.
struct tFileHole {
    std::uint64_t Offset = 0, End = 0;
};

// A regular file open for reading, closed when the object ends. A directory, device, pipe or
// socket is refused before anything is read from it, so that none of them can block or never
// end. Failures are TFileErrors naming the path.
class TInputFile {
public:
    explicit TInputFile(std::string path);
    // A file that must not change while it is read, as an image read by a search, whose rows
    // would otherwise mix two contents or stop part way: it must have `kept.Size` bytes when
    // opened, a read that ends before that size is a failure (the file became shorter), no byte
    // past it is read, and CheckUnchanged tells a change afterwards.
    TInputFile(std::string path, tKeptSize kept);
    virtual ~TInputFile();
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    const std::string& Path() const { return path_; }
    // The size of the file when it was opened.
    std::int64_t Size() const { return size_; }
    // Where Read goes on.
    std::uint64_t Position() const { return position_; }
    // Whether ReadAt reads an open file: a stand-in that reads from elsewhere overrides Read
    // alone, and is read only through it.
    bool ReadsAt() const { return fd_ >= 0; }

    // Reads from the current position until `size` bytes are in `buffer` or the file ends;
    // returns the count read.
    virtual std::size_t Read(void* buffer, std::size_t size);
    // Moves the position that Read reads from on by `bytes`, as reading them would (past the end
    // when the file is shorter).
    void Skip(std::uint64_t bytes) { position_ += bytes; }
    // Reads from `offset` until `size` bytes are in `buffer` or the file ends; returns the count
    // read. The position that Read reads from does not move.
    std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size);
    // Reads exactly `size` bytes; a file that ends first is a read beyond its end.
    void ReadExactly(void* buffer, std::size_t size);
    // Reads from the current position to the end, in blocks, so that a file that grows or
    // shrinks meanwhile is read as it then is.
    std::string ReadRest();
    // Its holes of at least `minimum` bytes within its size, in file order, as the file system
    // tells them (none where it cannot tell). A file of very many holes has only its first few
    // thousand told: the rest reads as data. A file written meanwhile may have others, which
    // CheckUnchanged tells.
    std::vector<tFileHole> Holes(std::uint64_t minimum);
    // Fails, naming the file, if its size or the time it was last written are no longer those it
    // had when it was opened: it was truncated, grew or was written to meanwhile.
    void CheckUnchanged() const;

protected:
    // For a stand-in that reads from elsewhere: no file is opened.
    struct tNoFile {};
    TInputFile(std::string path, tNoFile);

private:
    std::string path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::timespec modified_{};   // when it was last written, as opened
    bool kept_ = false;          // reads must find all of size_, and nothing past it
    std::uint64_t position_ = 0; // where Read goes on
};

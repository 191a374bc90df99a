#pragma once

#include <cstddef>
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
    void Flush();

private:
    void Spill(std::string_view text);
    void WriteAll(const char* data, std::size_t size);

    int fd_;
    std::size_t capacity_;
    std::string buffer_;
    bool failed_ = false;
};

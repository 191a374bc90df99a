#include "Output.h"

#include <cerrno>
#include <cstring>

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

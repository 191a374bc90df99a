#pragma once

#include <stdexcept>
#include <string>

// The failures of a command. A failure ends the command where it happens; whatever the command
// changed before stays changed, and the front end shows the message.
class TCommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that cannot be opened, read or written. The message names the file and the reason.
class TFileError : public TCommandError {
public:
    TFileError(std::string path, const std::string& message)
        : TCommandError(message), path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// An offset text that does not read as a hexadecimal address.
class TConvertError : public TCommandError {
public:
    using TCommandError::TCommandError;
};

// `Cannot <action> "<path>": <reason of errno>`.
[[noreturn]] void RaiseFileError(const std::string& action, const std::string& path,
                                 int errorNumber);
// `Cannot <action> "<path>": <reason>`.
[[noreturn]] void RaiseFileError(const std::string& action, const std::string& path,
                                 const std::string& reason);

// Opens a regular file for reading. A directory, device, pipe or socket is refused before
// anything is read from it, so that none of them can block or never end. Returns the descriptor.
int OpenRegularFileForReading(const std::string& path);

// Reads until `size` bytes are in `buffer` or the file ends; returns the count read.
std::size_t ReadFully(int fd, const std::string& path, void* buffer, std::size_t size);

// Closes a descriptor on scope exit.
class TFileCloser {
public:
    explicit TFileCloser(int fd) : fd_(fd) {}
    ~TFileCloser();
    TFileCloser(const TFileCloser&) = delete;
    TFileCloser& operator=(const TFileCloser&) = delete;

private:
    int fd_;
};

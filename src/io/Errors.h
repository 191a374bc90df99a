#pragma once

#include <stdexcept>
#include <string>

// The failures of a command. A failure ends the command where it happens; whatever the command
// changed before stays changed, and the front end shows the message.
class TCommandError : public std::runtime_error {
public:
    explicit TCommandError(const std::string& message)
        : std::runtime_error(message), message_(message) {}
    // The whole message: unlike what(), not cut at a zero byte that a file's text may hold.
    const std::string& Message() const { return message_; }

private:
    std::string message_;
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

// A text that does not read as what the command needs, such as an offset text that is not a
// hexadecimal address.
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
// A conversion error with its message.
[[noreturn]] void RaiseConvertError(const std::string& message);
// A command error with its message.
[[noreturn]] void RaiseCommandError(const std::string& message);

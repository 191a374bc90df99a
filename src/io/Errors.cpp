/*
 * Turns each failure into the exception type that ends a command; the errno overload only looks up
 * the reason's text and leaves building the message to the other.
 */
#include "io/Errors.h"

#include <cstring>

void RaiseFileError(const std::string& action, const std::string& path, int errorNumber) {
    RaiseFileError(action, path, std::strerror(errorNumber));
}

void RaiseFileError(const std::string& action, const std::string& path, const std::string& reason) {
    throw TFileError(path, "Cannot " + action + " \"" + path + "\": " + reason);
}

void RaiseConvertError(const std::string& message) {
    throw TConvertError(message);
}

void RaiseCommandError(const std::string& message) {
    throw TCommandError(message);
}

#pragma once

#include <string>
#include <string_view>

// A text for a terminal or a message: the control bytes (0x00 to 0x1F and 0x7F) as `\xNN` and the
// backslash as `\\`, so that bytes from a file can neither cut the text nor move the cursor, and
// the text still reads back unambiguously. Every other byte stays as it is.
std::string EscapeControlBytes(std::string_view text);

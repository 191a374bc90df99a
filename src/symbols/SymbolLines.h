#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "symbols/SymbolFormats.h"

// How the readers of Project64, splat and nm files take one line: the common shapes of line by a
// quick way, every other line by the full one, which must give the same. Declared here for the
// tests that hold the two against each other.

enum class tLineKind { Function, Other, Skipped, Invalid };

struct tParsedLine {
    tLineKind Kind = tLineKind::Invalid;
    std::uint32_t Address = 0;
    std::string_view Name; // part of the line
    // splat's `rom:`, `size:` and `segment:` attributes, where the line has them.
    std::optional<std::uint64_t> RomOffset;
    std::uint32_t Size = 0;
    std::string_view Segment;
    friend bool operator==(const tParsedLine&, const tParsedLine&) = default;
};

// The readers read sixteen bytes at a time wherever they are in a line: a line must have at
// least this many readable bytes after its end.
constexpr std::size_t SymbolLinePadding = 16;

// `format` is Pj64, Splat or Nm; a line of any other format is Invalid. Blank lines, which the
// readers skip before they ask, are Invalid too.
tParsedLine ParseSymbolLine(tSymbolFormat format, std::string_view line);
// The same, never by the quick way.
tParsedLine ParseSymbolLineInFull(tSymbolFormat format, std::string_view line);

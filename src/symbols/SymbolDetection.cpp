#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "io/InputFile.h"
#include "symbols/ElfSymbols.h"
#include "symbols/SymbolFormats.h"
#include "symbols/SymbolReaders.h"

using namespace symbol_lines;

namespace {

// The headings that GNU ld writes before a map's memory configuration, each a line of its own:
// what such a file shows when its own headings come too far in to be seen.
bool IsLeadingMapHeading(std::string_view line) {
    const std::string_view t = TrimRight(line);
    return Is(t, "Archive member included to satisfy reference by file (symbol)") ||
           Is(t, "Allocating common symbols") || Is(t, "Discarded input sections");
}

// The format that the first line that is neither blank, nor a comment, nor the name of a file
// before nm's symbols shows.
std::optional<tSymbolFormat> FirstLineFormat(std::string_view line) {
    if (IsBlank(line) || IsComment(line))
        return std::nullopt;
    std::array<std::string_view, 2> f;
    if (LooksLikeNm(line))
        return tSymbolFormat::Nm;
    // A line with a number too large for an address is invalid, but of its format all the same.
    if (ParseSplatLine(line).Kind != tLineKind::Invalid)
        return tSymbolFormat::Splat;
    if (ParsePj64Line(line).Kind != tLineKind::Invalid)
        return tSymbolFormat::Pj64;
    if (IsLeadingMapHeading(line))
        return tSymbolFormat::Map;
    if (!IsSpace(line[0]) && SplitFields(line, f) == 1 && f[0].back() == ':')
        return std::nullopt; // the name of a file, which nm prints before its symbols
    return tSymbolFormat::Cod;
}

} // namespace

tSymbolFormat DetectSymbolFormat(std::string_view start) {
    if (HasElfMagic(start))
        return tSymbolFormat::Elf;
    std::optional<tSymbolFormat> first;
    TLineReader lines(start.substr(0, DetectionBlockSize));
    std::string_view line;
    while (lines.Next(line)) {
        if (IsMapHeading(line))
            return tSymbolFormat::Map;
        if (!first)
            first = FirstLineFormat(line);
    }
    return first.value_or(tSymbolFormat::Cod);
}

tSymbolFormat DetectSymbolFormat(TInputFile& file) {
    std::string start(DetectionBlockSize, '\0');
    start.resize(file.ReadAt(0, start.data(), start.size()));
    return DetectSymbolFormat(start);
}

/*
 * Reads a block's packed bytes through file windows converted to big-endian order, and either
 * checks the block or checks and then unpacks it.
 */
#include "search/ImageRuns.h"

#include <algorithm>

#include "io/InputFile.h"

void TFilePackedStream::Load(std::uint64_t at, std::size_t want) {
    // Windows begin at a word, so that each is converted as the file's words are.
    const std::uint64_t start = at & ~std::uint64_t{3};
    // Counts the bytes before `at` in its word and rounds up: `at` 0x1002 with `want` 5 gives
    // start 0x1000 and need 8.
    const std::uint64_t need = (at - start + want + 3) & ~std::uint64_t{3};
    const std::uint64_t size =
        std::min<std::uint64_t>(std::max<std::uint64_t>(next_, need), End() - start);
    next_ = std::min(2 * next_, MaxRead);
    window_.resize(static_cast<std::size_t>(size));
    const std::size_t n = file_.ReadAt(start, window_.data(), window_.size());
    // Only whole words are converted; a tail of one to three bytes stays as stored.
    ByteSwap(window_.data(), n & ~std::size_t{3}, format_);
    SetWindow(window_.data(), start, n);
}

std::optional<tBlock> CheckBlockAt(TBlockReader& reader, std::uint64_t offset) {
    return CheckAt(reader.Streams(), offset);
}

std::optional<tBlock> ReadBlockAt(TBlockReader& reader, std::uint64_t offset,
                                  std::vector<std::uint8_t>& unpacked) {
    const std::optional<tBlock> block = CheckAt(reader.Streams(), offset);
    if (!block || !UnpackChecked(reader.Streams(), *block, unpacked))
        return std::nullopt;
    return block;
}

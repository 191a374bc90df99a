#include "search/ImageRuns.h"

#include <array>

#include "io/Errors.h"
#include "io/InputFile.h"
#include "search/CallSearch.h"

tUnpackingImage ReadUnpackingImage(const tRomInfo& romInfo) {
    TInputFile file(romInfo.FileName);
    tUnpackingImage image;
    // Read in blocks until the end, so that a file that changed since it was loaded is read as it
    // now is.
    constexpr std::size_t Chunk = std::size_t{4} << 20;
    image.Bytes.reserve(static_cast<std::size_t>(file.Size()));
    for (;;) {
        const std::size_t old = image.Bytes.size();
        image.Bytes.resize(old + Chunk);
        const std::size_t n = file.Read(image.Bytes.data() + old, Chunk);
        image.Bytes.resize(old + n);
        if (n < Chunk)
            break;
    }
    ByteSwap(image.Bytes.data(), image.Bytes.size() & ~std::size_t{3}, romInfo.Format);
    image.Blocks = FindBlocks(image.Bytes);
    return image;
}

void ForEachWordRun(const tUnpackingImage& image, std::vector<std::uint8_t>& scratch,
                    const std::function<void(const tWordRun&)>& visit) {
    const std::uint8_t* bytes = image.Bytes.data();
    const std::uint64_t end = image.Bytes.size() & ~std::uint64_t{3};
    std::uint64_t at = 0;
    const auto plainUpTo = [&](std::uint64_t to) {
        if (to > at)
            visit({bytes + at, static_cast<std::size_t>((to - at) / 4), at, tWordRun::NoBlock});
    };
    for (std::uint32_t b = 0; b < image.Blocks.size(); ++b) {
        const tBlock& block = image.Blocks[b];
        plainUpTo(block.Offset);
        if (UnpackAt(image.Bytes, block.Offset, scratch))
            visit({scratch.data(), scratch.size() / 4, 0, b});
        at = std::min(end, (block.Offset + block.PackedSize + 3) & ~std::uint64_t{3});
    }
    plainUpTo(end);
}

void ForEachStoredWordRun(const tRomInfo& romInfo,
                          const std::function<void(const tWordRun&)>& visit) {
    TInputFile file(romInfo.FileName);
    std::vector<std::uint8_t> block(ScanBlockSize);
    std::uint64_t base = 0;
    for (;;) {
        const std::size_t n = file.Read(block.data(), block.size());
        ByteSwap(block.data(), n & ~std::size_t{3}, romInfo.Format);
        if (n >= 4)
            visit({block.data(), n / 4, base, tWordRun::NoBlock});
        base += n;
        if (n < block.size())
            break;
    }
}

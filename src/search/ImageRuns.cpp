#include "search/ImageRuns.h"

#include <algorithm>

#include "io/InputFile.h"

std::optional<tBlock> ReadBlockAt(TInputFile& file, tFormat format, std::uint64_t offset,
                                  std::vector<std::uint8_t>& packed,
                                  std::vector<std::uint8_t>& unpacked) {
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0));
    const std::uint64_t left = fileSize > offset ? fileSize - offset : 0;
    std::uint8_t header[BlockHeaderSize];
    if (file.ReadAt(offset, header, BlockHeaderSize) != BlockHeaderSize)
        return std::nullopt;
    ByteSwap(header, BlockHeaderSize, format);
    if (!MayBeBlock(header, left))
        return std::nullopt;
    // Most blocks lie within the bytes their header speaks for; the rest of the file is read only
    // when they do not.
    std::uint64_t extent = LikelyPackedExtent(header, left);
    for (;;) {
        packed.resize(static_cast<std::size_t>(extent));
        packed.resize(file.ReadAt(offset, packed.data(), packed.size()));
        ByteSwap(packed.data(), packed.size() & ~std::size_t{3}, format);
        if (std::optional<tBlock> block = UnpackAt(packed, 0, unpacked)) {
            block->Offset = offset;
            return block;
        }
        if (extent >= left || packed.size() < extent)
            return std::nullopt;
        extent = left;
    }
}

/*
 * Collects blocks by trial unpacking, with one output buffer reused for all tries.
 */
#include "reference/BlockList.h"

std::vector<tBlock> FindBlocks(std::span<const std::uint8_t> image) {
    std::vector<tBlock> blocks;
    std::vector<std::uint8_t> out;
    for (std::uint64_t at = 0; at + BlockHeaderSize <= image.size();) {
        if (const std::optional<tBlock> block = UnpackAt(image, at, out)) {
            blocks.push_back(*block);
            // Rounding up keeps `at` a multiple of 4: 13 becomes 16.
            at += (block->PackedSize + 3) & ~std::uint64_t{3};
        } else {
            at += 4;
        }
    }
    return blocks;
}

/*
 * Walks an image chunk by chunk and hands its words to a callback, plain stretches as read and
 * compressed blocks as unpacked. Finding a block ends the chunk: the words before it are visited,
 * then its unpacked bytes, and the next chunk starts after its packed bytes. Both kinds of run
 * point into buffers that are reused, so a callback must copy what it wants to keep.
 */
#include "support/ReadingInOrder.h"

#include <algorithm>

#include "io/InputFile.h"

void ForEachUnpackedWordRun(const tRomInfo& romInfo, std::vector<tBlock>& blocks,
                            const std::function<void(const tWordRun&)>& visit) {
    TInputFile file(romInfo.FileName);
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0));
    std::vector<std::uint8_t> chunk(ScanBlockSize), unpacked;
    TBlockReader reader(file, romInfo.Format, fileSize);
    std::uint64_t at = 0; // file offset of the chunk
    for (;;) {
        const std::size_t n = file.ReadAt(at, chunk.data(), chunk.size());
        const std::size_t words = n / 4;
        ByteSwap(chunk.data(), 4 * words, romInfo.Format);
        std::size_t from = 0; // first word not yet visited
        std::uint64_t next = at + 4 * words;
        // FindMagic's index counts from the word after k, hence the k + 1; a result equal to the
        // count passed in brings k to `words` and ends the loop.
        for (std::size_t k = FindMagic(chunk.data(), words); k < words;
             k = k + 1 + FindMagic(chunk.data() + 4 * (k + 1), words - k - 1)) {
            const std::uint64_t offset = at + 4 * k;
            const std::optional<tBlock> block = ReadBlockAt(reader, offset, unpacked);
            if (!block)
                continue;
            if (k > from)
                visit({chunk.data() + 4 * from, k - from, at + 4 * from, tWordRun::NoBlock});
            blocks.push_back(*block);
            visit({unpacked.data(), unpacked.size() / 4, 0,
                   static_cast<std::uint32_t>(blocks.size() - 1)});
            // Reading goes on after the block's packed bytes.
            next = offset + ((block->PackedSize + 3) & ~std::uint64_t{3});
            from = words;
            break;
        }
        if (from < words)
            visit({chunk.data() + 4 * from, words - from, at + 4 * from, tWordRun::NoBlock});
        // A short read ends the walk unless a block was found in it, since more of the file may
        // follow that block. With n < 4 no whole word is left.
        if (next >= fileSize || (n < chunk.size() && from < words) || n < 4)
            break;
        at = next;
    }
}

// Any bytes as an image file: the pass over it with unpacking, reading the blocks from the file a
// window at a time on several threads, meets the same blocks as FindBlocks over the same bytes in
// memory, visits each one's unpacked bytes exactly as UnpackAt makes them, and the plain words
// between them as they stand. The first byte of the input tells the byte order the rest is
// stored in and the number of threads; the rest is the image in big-endian order.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "io/InputFile.h"
#include "reference/BlockList.h"
#include "rom/ByteOrder.h"
#include "rom/Compression.h"
#include "search/ImagePass.h"
#include "search/ImageRuns.h"
#include "search/Workers.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

// What the visits of one part saw: its words in order.
struct tSeen {
    tBytes Words;
    bool InBlock = false;
    std::uint64_t FirstBase = ~std::uint64_t{0};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const tFormat format = static_cast<tFormat>(1 + (data[0] & 3));
    const unsigned threads = 1 + ((data[0] >> 2) & 3);
    const tBytes image(data + 1, data + size);
    tBytes stored = image;
    ByteSwap(stored.data(), stored.size() & ~std::size_t{3}, format);
    const TFuzzFile file("blocks.rom", stored.data(), stored.size());
    tRomInfo rom;
    rom.FileName = file.Path();
    rom.Format = format;
    rom.Size = static_cast<std::int64_t>(stored.size());

    const std::vector<tBlock> expected = FindBlocks(image);
    TWorkers workers(threads);
    std::mutex mutex;
    std::vector<tSeen> seen;
    tPassLayout layout;
    std::vector<tBlock> told;
    PassOverImage(
        rom, {true, tWordOrder::BigEndian}, workers,
        [&](std::size_t slot, const tWordRun& run, const tBlock* block, unsigned worker) {
            FUZZ_CHECK(worker < threads);
            const std::lock_guard lock(mutex);
            if (seen.size() <= slot)
                seen.resize(slot + 1);
            tSeen& s = seen[slot];
            s.InBlock = block != nullptr;
            s.FirstBase = std::min(s.FirstBase, run.Base);
            s.Words.insert(s.Words.end(), run.Words, run.Words + 4 * run.Count);
        },
        [&](const std::vector<tBlock>& blocks) { told = blocks; }, layout);
    FUZZ_CHECK(layout.Blocks == expected && told == expected);
    FUZZ_CHECK(FindImageBlocks(rom, workers) == expected);

    // The parts cover the words of the file in order: each block's unpacked bytes in its place,
    // the plain words between.
    std::uint64_t at = 0;
    std::size_t nextBlock = 0;
    tBytes out;
    for (const tImagePart& part : layout.Parts) {
        FUZZ_CHECK(part.Offset == at);
        const tSeen* s = part.Slot < seen.size() ? &seen[part.Slot] : nullptr;
        if (part.Block != tWordRun::NoBlock) {
            FUZZ_CHECK(part.Block == nextBlock);
            const tBlock& block = expected[nextBlock++];
            FUZZ_CHECK(block.Offset == part.Offset &&
                       part.Size == ((block.PackedSize + 3) & ~std::uint64_t{3}));
            FUZZ_CHECK(UnpackAt(image, block.Offset, out) == block);
            out.resize(out.size() & ~std::size_t{3});
            if (out.empty())
                FUZZ_CHECK(!s || s->Words.empty());
            else
                FUZZ_CHECK(s && s->InBlock && s->Words == out);
        } else {
            FUZZ_CHECK(s && !s->InBlock && s->FirstBase == part.Offset);
            FUZZ_CHECK(s->Words.size() == part.Size &&
                       std::equal(s->Words.begin(), s->Words.end(), image.begin() + at));
        }
        at += part.Size;
    }
    FUZZ_CHECK(nextBlock == expected.size());
    FUZZ_CHECK(at >= (image.size() & ~std::size_t{3}));

    // One block at each aligned offset read from the file as the in-memory unpacker reads it.
    TInputFile input(rom.FileName);
    TBlockReader reader(input, format, stored.size());
    tBytes unpacked;
    for (std::uint64_t offset = 0; offset < image.size() + 8; offset += 4) {
        const std::optional<tBlock> ours = ReadBlockAt(reader, offset, unpacked);
        const std::optional<tBlock> inMemory = UnpackAt(image, offset, out);
        FUZZ_CHECK(ours == inMemory);
        if (ours)
            FUZZ_CHECK(unpacked == out);
        FUZZ_CHECK(CheckBlockAt(reader, offset) == inMemory);
    }
    return 0;
}

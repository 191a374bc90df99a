#include "search/ImagePass.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/Errors.h"
#include "io/InputFile.h"
#include "search/Workers.h"

namespace {

// Plain words are shared out among the threads in pieces of this many bytes, each read in
// blocks of the scan's size.
constexpr std::uint64_t SharedPieceBytes = 16 * ScanBlockSize;

// The unpacked bytes that the threads may hold at once. A block waits until its size fits
// beside those held.
class TUnpackedRoom {
public:
    void Take(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= Limit; });
        held_ += bytes;
    }
    void Give(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        freed_.notify_all();
    }

private:
    // As much as the largest block takes: the most that one thread at a time would hold.
    static constexpr std::uint64_t Limit = MaxUnpackedSize;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;
};

// A thread's buffers for a block keep their memory for the next one, up to this size.
constexpr std::size_t KeptBlockBuffer = std::size_t{1} << 20;

struct tRange {
    std::uint64_t Offset = 0, End = 0;
};

// [from, to) cut into pieces.
void AppendPieces(std::uint64_t from, std::uint64_t to, std::vector<tRange>& pieces) {
    for (std::uint64_t at = from; at < to; at += SharedPieceBytes)
        pieces.push_back({at, std::min(to, at + SharedPieceBytes)});
}

// A scan block's buffer on a page of its own: the kernel copies into a page-aligned buffer
// faster than into one at malloc's 16-byte alignment (reading a 5 GiB sparse file, 0.23 s of
// system time against 0.38 s).
struct alignas(4096) tChunk {
    std::array<std::uint8_t, ScanBlockSize> Bytes;
    std::uint8_t* data() { return Bytes.data(); }
};

// Each thread's buffers, made when it first needs them.
struct tWorkerMemory {
    std::unique_ptr<tChunk> Chunk;
    std::unique_ptr<tChunk> Zeros; // a scan block of zeros, for the holes of a sparse file
    std::vector<std::uint8_t> Unpacked;
    std::optional<TBlockReader> Reader;

    TBlockReader& ReaderOf(TInputFile& file, tFormat format, std::uint64_t fileSize) {
        if (!Reader)
            Reader.emplace(file, format, fileSize);
        return *Reader;
    }
};

// Gives back the memory of a buffer: assigning an empty one would keep it.
void Release(std::vector<std::uint8_t>& buffer) {
    std::vector<std::uint8_t>().swap(buffer);
}

// A block's share of the room, held while a thread unpacks it into `unpacked`: taken when it is
// made, given back (and a buffer larger than a thread keeps released) when it ends.
class TUnpackedLease {
public:
    TUnpackedLease(TUnpackedRoom& room, std::vector<std::uint8_t>& unpacked, std::uint64_t bytes)
        : room_(room), unpacked_(unpacked), bytes_(bytes) {
        room_.Take(bytes_);
    }
    ~TUnpackedLease() {
        if (unpacked_.capacity() > KeptBlockBuffer)
            Release(unpacked_);
        room_.Give(bytes_);
    }
    TUnpackedLease(const TUnpackedLease&) = delete;
    TUnpackedLease& operator=(const TUnpackedLease&) = delete;

private:
    TUnpackedRoom& room_;
    std::vector<std::uint8_t>& unpacked_;
    std::uint64_t bytes_;
};

// Reads `range` of the file into `chunk`, a scan block at a time, until the range or the file
// ends: each(file offset, bytes read, hole) for every block read. A block that lies within one of
// `holes` (in file order) is not read: it is all zeros, and each is told so instead (`hole`, the
// chunk left as it was), which spares the kernel copying zeros (and keeping pages of them).
template <class tEach>
void ReadBlocks(TInputFile& file, tRange range, const std::vector<tFileHole>& holes,
                std::unique_ptr<tChunk>& chunk, tEach each) {
    auto hole = std::lower_bound(holes.begin(), holes.end(), range.Offset,
                                 [](const tFileHole& h, std::uint64_t at) { return h.End <= at; });
    for (std::uint64_t at = range.Offset; at < range.End; at += ScanBlockSize) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ScanBlockSize, range.End - at));
        while (hole != holes.end() && hole->End <= at)
            ++hole;
        if (hole != holes.end() && hole->Offset <= at && at + want <= hole->End) {
            each(at, want, true);
            continue;
        }
        if (!chunk)
            chunk = std::make_unique_for_overwrite<tChunk>();
        const std::size_t n = file.ReadAt(at, chunk->data(), want);
        each(at, n, false);
        if (n < want)
            break;
    }
}

// The blocks that begin at the aligned offsets of `piece`, each checked without being unpacked
// (see CheckAt), in file order; those within another's packed bytes too.
void FindBlocksOfPiece(TInputFile& file, tFormat format, std::uint64_t fileSize, tRange piece,
                       const std::vector<tFileHole>& holes, tWorkerMemory& m,
                       std::vector<tBlock>& out) {
    TBlockReader& reader = m.ReaderOf(file, format, fileSize);
    ReadBlocks(file, piece, holes, m.Chunk, [&](std::uint64_t at, std::size_t n, bool hole) {
        if (hole)
            return; // zeros begin no block
        const std::size_t words = n / 4;
        ByteSwap(m.Chunk->data(), 4 * words, format);
        for (std::size_t k = FindMagic(m.Chunk->data(), words); k < words;
             k = k + 1 + FindMagic(m.Chunk->data() + 4 * (k + 1), words - k - 1)) {
            const std::uint64_t offset = at + 4 * k;
            // The header's quick test, where the chunk holds it, before the block is read.
            if (n - 4 * k >= BlockHeaderSize &&
                !MayBeBlock(m.Chunk->data() + 4 * k, fileSize - offset))
                continue;
            if (const std::optional<tBlock> block = CheckBlockAt(reader, offset))
                out.push_back(*block);
        }
    });
}

// Each block that a reading in file order takes, in file order, to each(block): every piece's
// blocks found on the threads, and handed on in order, a few pieces' at a time (one that begins
// within the packed bytes of the last one taken is not a block).
void ForEachTakenBlock(TInputFile& file, tFormat format, std::uint64_t fileSize,
                       const std::vector<tFileHole>& holes, TWorkers& workers,
                       std::vector<tWorkerMemory>& memory,
                       const std::function<void(const tBlock&)>& each) {
    std::vector<tRange> pieces;
    AppendPieces(0, fileSize & ~std::uint64_t{3}, pieces);
    std::vector<std::vector<tBlock>> inSlot(2 * std::size_t{workers.Count()});
    std::uint64_t next = 0;
    RunInOrder(
        workers, pieces.size(), inSlot.size(),
        [&](std::size_t p, std::size_t slot, unsigned w) {
            inSlot[slot].clear();
            FindBlocksOfPiece(file, format, fileSize, pieces[p], holes, memory[w], inSlot[slot]);
        },
        [&](std::size_t, std::size_t slot) {
            for (const tBlock& block : inSlot[slot]) {
                if (block.Offset < next)
                    continue;
                next = block.Offset + ((block.PackedSize + 3) & ~std::uint64_t{3});
                each(block);
            }
        });
}

// The offsets of `piece` where a block may begin: an aligned magic whose header passes the
// quick test where the chunk holds it (one that runs past the chunk is tested when it is read).
void FindHeadersOfPiece(TInputFile& file, tFormat format, std::uint64_t fileSize, tRange piece,
                        const std::vector<tFileHole>& holes, tWorkerMemory& m,
                        std::vector<std::uint64_t>& out) {
    ReadBlocks(file, piece, holes, m.Chunk, [&](std::uint64_t at, std::size_t n, bool hole) {
        if (hole)
            return;
        const std::size_t words = n / 4;
        ByteSwap(m.Chunk->data(), 4 * words, format);
        for (std::size_t k = FindMagic(m.Chunk->data(), words); k < words;
             k = k + 1 + FindMagic(m.Chunk->data() + 4 * (k + 1), words - k - 1)) {
            const std::uint64_t offset = at + 4 * k;
            if (n - 4 * k < BlockHeaderSize ||
                MayBeBlock(m.Chunk->data() + 4 * k, fileSize - offset))
                out.push_back(offset);
        }
    });
}

std::uint32_t DeclaredSize(const std::uint8_t* header) {
    return (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
           (std::uint32_t{header[6]} << 8) | header[7];
}

// The blocks that a reading in file order takes, as ForEachTakenBlock gives them; but each block
// found is unpacked as it is checked, in one reading of its packed bytes, and visited at once
// (see tPassOptions::VisitBlocksAsFound). The headers are first looked for in pieces on the
// threads, then every one is unpacked as an item of its own, so that the blocks are shared out
// among the threads one by one, whichever pieces they begin in.
std::vector<tBlock>
VisitBlocksAsFound(TInputFile& file, tFormat format, std::uint64_t fileSize,
                   const std::vector<tFileHole>& holes, TWorkers& workers,
                   std::vector<tWorkerMemory>& memory, TUnpackedRoom& room,
                   const std::function<void(std::size_t slot, const tWordRun& run,
                                            const tBlock* block, unsigned worker)>& visit) {
    std::vector<tRange> pieces;
    AppendPieces(0, fileSize & ~std::uint64_t{3}, pieces);
    std::vector<std::vector<std::uint64_t>> ofPiece(pieces.size());
    workers.Run(pieces.size(), [&](std::size_t p, unsigned w) {
        FindHeadersOfPiece(file, format, fileSize, pieces[p], holes, memory[w], ofPiece[p]);
    });
    std::vector<std::uint64_t> headers;
    for (std::vector<std::uint64_t>& some : ofPiece) {
        headers.insert(headers.end(), some.begin(), some.end());
        std::vector<std::uint64_t>().swap(some);
    }
    // Each header's block, or a packed size of 0 where none unpacks.
    std::vector<tBlock> found(headers.size());
    workers.Run(headers.size(), [&](std::size_t h, unsigned w) {
        tWorkerMemory& m = memory[w];
        const tPackedStreams streams = m.ReaderOf(file, format, fileSize).Streams();
        const std::uint64_t offset = headers[h];
        streams.Masks.NewBlock();
        std::size_t avail;
        const std::uint8_t* header = streams.Masks.At(offset, BlockHeaderSize, avail);
        if (avail < BlockHeaderSize || !MayBeBlock(header, fileSize - offset))
            return;
        const TUnpackedLease lease(room, m.Unpacked, DeclaredSize(header));
        // Up to the size of the buffer that a thread keeps, a header that fails costs no memory
        // of its own; a larger block is checked before its output is made.
        const std::optional<tBlock> block =
            UnpackFrom(streams, offset, m.Unpacked, static_cast<std::uint32_t>(KeptBlockBuffer));
        if (!block)
            return;
        found[h] = *block;
        if (m.Unpacked.size() >= 4)
            visit(offset, {m.Unpacked.data(), m.Unpacked.size() / 4, 0, tWordRun::NoBlock},
                  &found[h], w);
    });
    std::vector<tBlock> taken;
    std::uint64_t next = 0;
    for (const tBlock& block : found) {
        if (block.PackedSize == 0 || block.Offset < next)
            continue;
        next = block.Offset + ((block.PackedSize + 3) & ~std::uint64_t{3});
        taken.push_back(block);
    }
    return taken;
}

} // namespace

void ForEachImageBlock(const tRomInfo& romInfo, TWorkers& workers,
                       const std::function<void(const tBlock&)>& each) {
    // As the pass reads it: the image as it was loaded, or a failure naming it.
    TInputFile file(romInfo.FileName, tKeptSize{romInfo.Size});
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0));
    std::vector<tWorkerMemory> memory(workers.Count());
    ForEachTakenBlock(file, romInfo.Format, fileSize, file.Holes(ScanBlockSize), workers, memory,
                      each);
    file.CheckUnchanged();
}

std::vector<tBlock> FindImageBlocks(const tRomInfo& romInfo, TWorkers& workers) {
    std::vector<tBlock> blocks;
    ForEachImageBlock(romInfo, workers, [&](const tBlock& block) { blocks.push_back(block); });
    return blocks;
}

void PassOverImage(const tRomInfo& romInfo, const tPassOptions& options, TWorkers& workers,
                   const std::function<void(std::size_t slot, const tWordRun& run,
                                            const tBlock* block, unsigned worker)>& visit,
                   const std::function<void(const std::vector<tBlock>& blocks)>& blocksTaken,
                   tPassLayout& layout) {
    layout = {};
    // The image must keep the size it was loaded with while it is read: one truncated, grown or
    // rewritten meanwhile fails the pass, rather than giving rows of two contents or of part.
    TInputFile file(romInfo.FileName, tKeptSize{romInfo.Size});
    const auto fileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(file.Size(), 0));
    const std::uint64_t wordsEnd = fileSize & ~std::uint64_t{3};
    std::vector<tWorkerMemory> memory(workers.Count());
    const tFormat format = romInfo.Format;
    const std::vector<tFileHole> holes = file.Holes(ScanBlockSize);

    // 1. The blocks, each checked, and those that a reading in file order takes; the plain words
    // lie between them.
    std::vector<tBlock> blocks;
    TUnpackedRoom room;
    const bool visitedAsFound = options.Unpack && !options.Blocks && options.VisitBlocksAsFound;
    if (options.Unpack && options.Blocks)
        blocks = *options.Blocks;
    else if (visitedAsFound)
        blocks = VisitBlocksAsFound(file, format, fileSize, holes, workers, memory, room, visit);
    else if (options.Unpack)
        ForEachTakenBlock(file, format, fileSize, holes, workers, memory,
                          [&](const tBlock& block) { blocks.push_back(block); });
    std::vector<tImagePart> parts;
    std::uint64_t next = 0; // where plain words go on
    const auto plain = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t at = from; at < to; at += SharedPieceBytes)
            parts.push_back({at, std::min(to, at + SharedPieceBytes) - at, tWordRun::NoBlock, 0});
    };
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        plain(next, blocks[b].Offset);
        const std::uint64_t size = (blocks[b].PackedSize + 3) & ~std::uint64_t{3};
        parts.push_back({blocks[b].Offset, size, static_cast<std::uint32_t>(b), 0});
        next = blocks[b].Offset + size;
    }
    plain(next, wordsEnd);
    // A part's slot is its offset: no two parts share one, and a block visited as it was found
    // knows its offset before the parts are known.
    std::vector<std::size_t> toVisit; // the parts that the threads share out
    for (std::size_t p = 0; p < parts.size(); ++p) {
        parts[p].Slot = static_cast<std::size_t>(parts[p].Offset);
        if (!visitedAsFound || parts[p].Block == tWordRun::NoBlock)
            toVisit.push_back(p);
    }
    layout.Blocks = std::move(blocks);
    blocksTaken(layout.Blocks);

    // 2. The parts: each block unpacked in its turn, and the plain words.
    const bool convert = options.Order == tWordOrder::BigEndian;
    try {
        // Plain pieces a thread for every few; blocks, heavier, one a thread.
        const std::size_t itemsPerThread =
            layout.Blocks.empty() || visitedAsFound ? options.PiecesPerThread : 1;
        workers.Run(
            toVisit.size(),
            [&](std::size_t item, unsigned w) {
                const std::size_t p = toVisit[item];
                const std::size_t slot = parts[p].Slot;
                tWorkerMemory& m = memory[w];
                const tImagePart& part = parts[p];
                if (part.Block != tWordRun::NoBlock) {
                    const tBlock& block = layout.Blocks[part.Block];
                    const TUnpackedLease lease(room, m.Unpacked, block.UnpackedSize);
                    if (!UnpackChecked(m.ReaderOf(file, format, fileSize).Streams(), block,
                                       m.Unpacked))
                        RaiseFileError(
                            "read", romInfo.FileName,
                            "the block at offset " + std::to_string(block.Offset) +
                                " no longer unpacks: the file changed while it was read");
                    if (m.Unpacked.size() >= 4)
                        visit(slot,
                              {m.Unpacked.data(), m.Unpacked.size() / 4, 0, tWordRun::NoBlock},
                              &block, w);
                    if (options.PartVisited)
                        options.PartVisited(w);
                    return;
                }
                ReadBlocks(
                    file, {part.Offset, part.Offset + part.Size}, holes, m.Chunk,
                    [&](std::uint64_t at, std::size_t n, bool hole) {
                        const std::size_t words = n / 4;
                        if (words == 0)
                            return;
                        if (hole) {
                            // Zeros in either order.
                            if (!m.Zeros)
                                m.Zeros = std::make_unique<tChunk>();
                            visit(slot, {m.Zeros->data(), words, at, tWordRun::NoBlock}, nullptr,
                                  w);
                            return;
                        }
                        if (convert)
                            ByteSwap(m.Chunk->data(), 4 * words, format);
                        visit(slot, {m.Chunk->data(), words, at, tWordRun::NoBlock}, nullptr, w);
                    });
                if (options.PartVisited)
                    options.PartVisited(w);
            },
            itemsPerThread);
    } catch (...) {
        parts.resize(toVisit[workers.FailedItem()] + 1);
        layout.Parts = std::move(parts);
        throw;
    }
    layout.Parts = std::move(parts);
    file.CheckUnchanged();
}

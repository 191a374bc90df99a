#include "search/ImagePass.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "io/InputFile.h"
#include "search/Workers.h"

namespace {

// Plain words are shared out among the threads in pieces of this many bytes, each read in
// blocks of the scan's size.
constexpr std::uint64_t SharedPieceBytes = 16 * ScanBlockSize;
// A thread takes part for every this many pieces (7.5 MiB): reading a piece from the page cache
// and scanning it takes about as long as starting and waking a thread, so images of a few
// megabytes are read on one thread (side by side on 1 to 16 MiB, more threads bought nothing).
constexpr std::size_t PiecesPerThread = 8;

// A word that may begin a block, and the unpacked size its header declares.
struct tCandidate {
    std::uint64_t Offset = 0;
    std::uint32_t Unpacked = 0;
};

// The unpacked bytes that the threads may hold at once. A block waits until its declared size
// fits beside those held.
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

struct tWorkerMemory {
    std::unique_ptr<tChunk> Chunk = std::make_unique_for_overwrite<tChunk>();
    std::vector<std::uint8_t> Packed, Unpacked;
    std::vector<std::uint64_t> Candidates;             // found in the piece in hand
    std::vector<std::pair<std::size_t, tBlock>> Found; // the candidates that unpacked
};

// The aligned offsets in `piece` that hold a magic whose header could begin a block.
// Reads `range` of the file into `chunk`, a scan block at a time, until the range or the file
// ends: each(file offset, bytes read) for every block read.
template <class tEach> void ReadBlocks(TInputFile& file, tRange range, tChunk& chunk, tEach each) {
    for (std::uint64_t at = range.Offset; at < range.End; at += ScanBlockSize) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ScanBlockSize, range.End - at));
        const std::size_t n = file.ReadAt(at, chunk.data(), want);
        each(at, n);
        if (n < want)
            break;
    }
}

void FindBlockCandidates(TInputFile& file, tFormat format, std::uint64_t fileSize, tRange piece,
                         tWorkerMemory& m, std::vector<tCandidate>& out) {
    ReadBlocks(file, piece, *m.Chunk, [&](std::uint64_t at, std::size_t n) {
        const std::size_t words = n / 4;
        ByteSwap(m.Chunk->data(), 4 * words, format);
        for (std::size_t k = FindMagic(m.Chunk->data(), words); k < words;
             k = k + 1 + FindMagic(m.Chunk->data() + 4 * (k + 1), words - k - 1)) {
            const std::uint64_t offset = at + 4 * k;
            std::uint8_t header[BlockHeaderSize];
            if (n - 4 * k >= BlockHeaderSize) {
                std::copy_n(m.Chunk->data() + 4 * k, BlockHeaderSize, header);
            } else {
                if (file.ReadAt(offset, header, BlockHeaderSize) != BlockHeaderSize)
                    continue;
                ByteSwap(header, BlockHeaderSize, format);
            }
            if (MayBeBlock(header, fileSize - offset))
                out.push_back({offset, std::uint32_t{header[4]} << 24 |
                                           std::uint32_t{header[5]} << 16 |
                                           std::uint32_t{header[6]} << 8 | header[7]});
        }
    });
}

} // namespace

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

    // 1. The offsets that may hold a block, and 2. those blocks unpacked and visited.
    std::vector<tCandidate> candidates;
    std::vector<std::pair<std::size_t, tBlock>> found; // by candidate
    if (options.Unpack) {
        std::vector<tRange> pieces;
        AppendPieces(0, wordsEnd, pieces);
        std::vector<std::vector<tCandidate>> byPiece(pieces.size());
        workers.Run(
            pieces.size(),
            [&](std::size_t p, unsigned w) {
                FindBlockCandidates(file, format, fileSize, pieces[p], memory[w], byPiece[p]);
            },
            PiecesPerThread);
        for (const auto& list : byPiece)
            candidates.insert(candidates.end(), list.begin(), list.end());
        TUnpackedRoom room;
        workers.Run(candidates.size(), [&](std::size_t c, unsigned w) {
            tWorkerMemory& m = memory[w];
            const std::uint64_t bytes = candidates[c].Unpacked;
            room.Take(bytes);
            struct tGiveBack {
                TUnpackedRoom& Room;
                tWorkerMemory& Memory;
                std::uint64_t Bytes;
                ~tGiveBack() {
                    if (Memory.Unpacked.capacity() > KeptBlockBuffer)
                        Memory.Unpacked = {};
                    if (Memory.Packed.capacity() > KeptBlockBuffer)
                        Memory.Packed = {};
                    Room.Give(Bytes);
                }
            } giveBack{room, m, bytes};
            const std::optional<tBlock> block =
                ReadBlockAt(file, format, candidates[c].Offset, m.Packed, m.Unpacked);
            if (!block)
                return;
            m.Found.emplace_back(c, *block);
            if (m.Unpacked.size() >= 4)
                visit(c, {m.Unpacked.data(), m.Unpacked.size() / 4, 0, tWordRun::NoBlock}, &*block,
                      w);
        });
        for (tWorkerMemory& m : memory) {
            found.insert(found.end(), m.Found.begin(), m.Found.end());
            m.Found = {};
            m.Packed = {};
            m.Unpacked = {};
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // 3. The blocks taken as a reading in file order takes them: one that begins within the
    // packed bytes of the last one taken is not a block, and the plain words lie between them.
    std::vector<tImagePart> blockParts;
    std::vector<tRange> pieces;
    std::uint64_t next = 0; // where plain words go on
    for (const auto& [c, block] : found) {
        if (block.Offset < next)
            continue;
        AppendPieces(next, block.Offset, pieces);
        const std::uint64_t size = (block.PackedSize + 3) & ~std::uint64_t{3};
        blockParts.push_back(
            {block.Offset, size, static_cast<std::uint32_t>(layout.Blocks.size()), c});
        layout.Blocks.push_back(block);
        next = block.Offset + size;
    }
    AppendPieces(next, wordsEnd, pieces);
    blocksTaken(layout.Blocks);

    // The parts in file order: the plain pieces take the slots after the candidates'.
    std::vector<tImagePart> parts;
    parts.reserve(blockParts.size() + pieces.size());
    std::vector<std::size_t> partOfPiece(pieces.size());
    for (std::size_t b = 0, p = 0; b < blockParts.size() || p < pieces.size();) {
        if (p < pieces.size() &&
            (b == blockParts.size() || pieces[p].Offset < blockParts[b].Offset)) {
            partOfPiece[p] = parts.size();
            parts.push_back({pieces[p].Offset, pieces[p].End - pieces[p].Offset, tWordRun::NoBlock,
                             candidates.size() + p});
            ++p;
        } else {
            parts.push_back(blockParts[b++]);
        }
    }

    // 4. The plain words.
    const bool convert = options.Order == tWordOrder::BigEndian;
    try {
        workers.Run(
            pieces.size(),
            [&](std::size_t p, unsigned w) {
                tWorkerMemory& m = memory[w];
                ReadBlocks(file, pieces[p], *m.Chunk, [&](std::uint64_t at, std::size_t n) {
                    const std::size_t words = n / 4;
                    if (convert)
                        ByteSwap(m.Chunk->data(), 4 * words, format);
                    if (words > 0)
                        visit(candidates.size() + p,
                              {m.Chunk->data(), words, at, tWordRun::NoBlock}, nullptr, w);
                });
            },
            PiecesPerThread);
    } catch (...) {
        parts.resize(partOfPiece[workers.FailedItem()] + 1);
        layout.Parts = std::move(parts);
        throw;
    }
    layout.Parts = std::move(parts);
    file.CheckUnchanged();
}

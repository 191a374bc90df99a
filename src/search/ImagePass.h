#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "rom/Compression.h"
#include "rom/RomLoader.h"
#include "search/ImageRuns.h"

// One part of an image as a pass reads it: a range of its plain words, or a compressed block,
// whose unpacked words take the place of its packed bytes.
struct tImagePart {
    std::uint64_t Offset = 0; // file offset of the first byte
    std::uint64_t Size = 0;   // bytes of the file it stands for; a block's packed ones, to a word
    std::uint32_t Block = tWordRun::NoBlock; // the block's index, for a block
    std::size_t Slot = 0;                    // what its visits were told: its offset
};

// How the plain words reach the visits: as stored, or converted to big-endian order (the order
// of unpacked bytes).
enum class tWordOrder { Stored, BigEndian };

struct tPassOptions {
    bool Unpack = false;
    tWordOrder Order = tWordOrder::BigEndian;
    // With unpacking, the blocks when an earlier pass over the same image found them (see
    // FindImageBlocks): they are taken as they are instead of being looked for again.
    const std::vector<tBlock>* Blocks = nullptr;
    // With unpacking and no Blocks given: each block is unpacked as it is checked, in one reading
    // of its packed bytes instead of two, and visited at once, before `blocksTaken` is called.
    // The blocks within another's packed bytes are visited too, with a slot that no part of the
    // layout has (TPartResults::Ordered leaves their results out): for visits that keep what they
    // find by slot. A block's visits may come on any thread, in any order among the parts'.
    bool VisitBlocksAsFound = false;
    // A thread takes part for every this many pieces of plain words (8: 7.5 MiB). Reading a
    // piece from the page cache and scanning it takes about as long as starting and waking a
    // thread, so images of a few megabytes are read on one thread (side by side on 1 to 16 MiB,
    // more threads bought a scan nothing). Visits that do more with each word take fewer.
    std::size_t PiecesPerThread = 8;
    // Called on the thread that visited a part, as partVisited(worker), once its last run has
    // been visited and before that thread visits another: for visits that finish what they
    // found in a part while its memory is in the thread's cache. Not called for the blocks
    // visited as found, each of which is one visit.
    std::function<void(unsigned worker)> PartVisited;
};

class TWorkers;

// What a pass found: the blocks taken, in file order, and every part, in file order.
struct tPassLayout {
    std::vector<tBlock> Blocks;
    std::vector<tImagePart> Parts;
};

// Reads the words of the image named by `romInfo` on the threads of `workers` and visits them,
// part by part: the plain words of the file and, with unpacking, in each compressed block's place
// the block's unpacked bytes, the blocks being those that a reading in file order meets (it looks
// for a block at every aligned word that it reads as plain, and goes on after a block's packed
// bytes, rounded up to a word). Each part is visited on one thread, its runs in order, as
// visit(slot, run, block, worker): `slot` tells the part (see tImagePart::Slot), `block` is the
// block of a block's run and null for plain words, `worker` the thread (as TWorkers names it). The
// runs of a block carry no block index (see tPassLayout). Every block is first checked without
// being unpacked (see CheckAt); only those taken are then unpacked and visited, so a block within
// another's packed bytes costs its check and nothing more (but see tPassOptions::
// VisitBlocksAsFound). Each thread holds one block unpacked
// at a time, and the threads together at most as many unpacked bytes as the largest block can
// have; a thread keeps at most a megabyte of a block's buffers once it is done with the block.
// `blocksTaken` is called on the calling thread once the blocks are known, before any part is
// visited (any plain part, with VisitBlocksAsFound). A failure part way is thrown again after every
// part begun has ended; `layout` then holds the parts before the one that failed and that one,
// whose visits may be partial (no part, when the failure came before the parts were known). The
// image must have the size romInfo.Size tells, and keep it and its content while it is read: one
// truncated, grown or written to since fails the pass with a TFileError naming it (a read that
// finds the end early fails where it happens; a change that no read meets, once every part ended).
void PassOverImage(const tRomInfo& romInfo, const tPassOptions& options, TWorkers& workers,
                   const std::function<void(std::size_t slot, const tWordRun& run,
                                            const tBlock* block, unsigned worker)>& visit,
                   const std::function<void(const std::vector<tBlock>& blocks)>& blocksTaken,
                   tPassLayout& layout);

// The blocks of the image named by `romInfo` that a pass with unpacking takes, in file order,
// each checked and none unpacked: handed to each(block) on the calling thread as they are known
// (the memory held does not grow with their number), or all of them.
void ForEachImageBlock(const tRomInfo& romInfo, TWorkers& workers,
                       const std::function<void(const tBlock&)>& each);
std::vector<tBlock> FindImageBlocks(const tRomInfo& romInfo, TWorkers& workers);

// Results of type tResult kept for each part of a pass, each thread filling its own.
template <class tResult> class TPartResults {
public:
    explicit TPartResults(unsigned threads) : byWorker_(threads) {}

    // The result of the part with `slot`, from the thread `worker` that visits it.
    tResult& Of(std::size_t slot, unsigned worker) {
        auto& mine = byWorker_[worker];
        if (mine.empty() || mine.back().first != slot)
            mine.emplace_back(slot, tResult{});
        return mine.back().second;
    }

    // The sum of size(result) over every result kept, those of parts left out of the layout too.
    template <class tSize> std::size_t Total(tSize size) const {
        std::size_t total = 0;
        for (const auto& mine : byWorker_)
            for (const auto& entry : mine)
                total += size(entry.second);
        return total;
    }

    // The result of each part of `layout`, in file order; null for a part never visited. Valid
    // until the results are moved out.
    std::vector<tResult*> Ordered(const tPassLayout& layout) {
        std::vector<std::pair<std::size_t, tResult*>> found;
        for (auto& mine : byWorker_)
            for (auto& [slot, result] : mine)
                found.emplace_back(slot, &result);
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<tResult*> ordered;
        ordered.reserve(layout.Parts.size());
        for (const tImagePart& part : layout.Parts) {
            const auto at = std::lower_bound(
                found.begin(), found.end(), part.Slot,
                [](const auto& entry, std::size_t slot) { return entry.first < slot; });
            ordered.push_back(at != found.end() && at->first == part.Slot ? at->second : nullptr);
        }
        return ordered;
    }

    // Each part of `layout` with its result, in file order: visit(part, result), the result
    // moved out of here (an empty one for a part that was never visited).
    template <class tVisitPart> void InOrder(const tPassLayout& layout, tVisitPart visitPart) {
        const std::vector<tResult*> ordered = Ordered(layout);
        for (std::size_t i = 0; i < ordered.size(); ++i) {
            tResult empty{};
            tResult& result = ordered[i] ? *ordered[i] : empty;
            visitPart(layout.Parts[i], result);
            result = tResult{};
        }
    }

private:
    std::vector<std::vector<std::pair<std::size_t, tResult>>> byWorker_;
};

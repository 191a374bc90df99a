#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "symbols/CaptionCollator.h"

// One row of a sorted row list: a caption, by which the list is ordered, and one detail.
struct tRow {
    std::string Caption;
    std::string Detail;
};

// A row as the list holds it, read in place.
struct tRowRef {
    tRowRef(const std::string& caption, const std::string& detail)
        : Caption(caption), Detail(detail) {}
    tRowRef(const tRow& row) : Caption(row.Caption), Detail(row.Detail) {}
    const std::string& Caption;
    const std::string& Detail;
};

// The list behind the symbol table and the results: rows always in ascending caption order;
// rows with equal captions keep the order in which they were added (a new row goes after its
// equals). Appending many rows at once costs one sort and gives the order of adding them one
// by one. Captions and details are kept in pools, each written once; the ordered rows are pairs
// of indexes into them, so that sorting and merging move 8 bytes a row. Each row also has a
// tag, a number that the list keeps for it and never reads.
class TSortedRowList {
public:
    TSortedRowList();
    ~TSortedRowList();
    TSortedRowList(TSortedRowList&&) noexcept;
    TSortedRowList& operator=(TSortedRowList&&) noexcept;

    std::size_t Count() const { return rows_.size(); }
    bool Empty() const { return rows_.empty(); }
    // Valid until the list next changes.
    tRowRef operator[](std::size_t index) const {
        return {captions_[rows_[index].Caption].Text, details_[rows_[index].Detail]};
    }
    // `of(caption)` of every row's caption (the caption as the list keeps it, with the keys it is
    // sorted by, an offset text's address among them), or `of(text)` of its detail, by row. The
    // captions and details are read in the order the list keeps them, each caption once, rather
    // than in the rows' order: in a large list the rows' texts lie far apart, and reading them
    // row by row waits on memory for nearly each.
    template <typename tOf> auto CaptionValues(const tOf& of) const {
        return ValuesByRow(captions_, &tEntry::Caption, of);
    }
    template <typename tOf> auto DetailValues(const tOf& of) const {
        return ValuesByRow(details_, &tEntry::Detail, of);
    }
    // Every row's index once, in the order the list keeps the rows' texts rather than in the
    // rows' order: a pass over the rows in this order reads their captions and details nearly in
    // turn, where one in the rows' order waits on memory for nearly each (see CaptionValues).
    std::vector<std::uint32_t> RowsInTextOrder() const;
    // The address of the row's caption when it is an offset text ("0x" and eight upper-case
    // hexadecimal digits), as keying it found it; none for any other caption.
    std::optional<std::uint32_t> OffsetAddress(std::size_t index) const {
        const TCaptionCollator::tCaption& c = captions_[rows_[index].Caption];
        return c.Offset ? std::optional<std::uint32_t>(c.Address) : std::nullopt;
    }
    // The tag the row at `index` was staged with; 0 for a row added by Add.
    std::uint32_t Tag(std::size_t index) const {
        return tags_.empty() ? 0 : tags_[rows_[index].Detail];
    }
    // Where a row of this caption would be added: after every row whose caption is not after it.
    std::size_t UpperBound(std::string_view caption) const;
    // Goes up with every change, so that a view can tell whether it must redraw.
    std::uint64_t Revision() const { return revision_; }

    // Adds one row; returns its index.
    std::size_t Add(std::string caption, std::string detail);

    // Adds many rows at once, with one sort of the new rows and one merge: stage the captions
    // and the rows, then Commit. A caption is staged once, whatever number of rows it has, and
    // kept and keyed once. Staged rows are not in the list until Commit, which every other
    // change makes first.
    // Returns the id by which staged rows name the caption, valid until Commit.
    std::uint32_t StageCaption(std::string_view caption);
    // A row with the caption of id `caption` (from StageCaption since the last Commit).
    void Stage(std::uint32_t caption, std::string_view detail, std::uint32_t tag = 0);
    // A row with a caption of its own, staged with it, and the tag 0.
    void Stage(std::string_view caption, std::string_view detail);
    // The same with the offset text of an address as the caption ("0x" and eight upper-case
    // hexadecimal digits, as symbol files' rows have), which is then not read back; and a tag.
    void Stage(TCaptionCollator::tOffsetOf caption, std::string_view detail, std::uint32_t tag = 0);
    void Commit();
    // Room for `rows` more rows, each with a caption of its own.
    void Reserve(std::size_t rows);

    // Removes the row at `index`.
    void Remove(std::size_t index);
    // Sets the caption of the row at `index` and sorts the list again; returns its new index.
    // The row keeps its detail and its tag.
    std::size_t SetCaption(std::size_t index, std::string caption);
    // Removes every row.
    void Clear();

    // The bytes that the list's arrays have room for (not counting long texts).
    std::size_t CapacityBytes() const;

private:
    struct tEntry {
        std::uint32_t Caption; // index into captions_
        std::uint32_t Detail;  // index into details_ (and tags_)
    };
    template <typename tPool, typename tOf>
    auto ValuesByRow(const tPool& pool, std::uint32_t tEntry::*id, const tOf& of) const {
        using tValue = std::decay_t<decltype(of(pool.front()))>;
        std::vector<tValue> inPool;
        inPool.reserve(pool.size());
        for (const auto& text : pool)
            inPool.push_back(of(text));
        std::vector<tValue> byRow;
        byRow.reserve(rows_.size());
        for (const tEntry& row : rows_)
            byRow.push_back(inPool[row.*id]);
        return byRow;
    }
    bool EntryLess(const tEntry& a, const tEntry& b) const {
        return collator_->Less(captions_[a.Caption], captions_[b.Caption]);
    }
    std::uint32_t NewCaption(std::string text);
    // Stage with a caption of the row's own, given as text or as an address.
    template <typename Caption>
    void StageOwn(Caption caption, std::string_view detail, std::uint32_t tag);
    // Makes tags_ as long as details_, with room for one more.
    void RoomForTag();
    // Sorts caption ids by their captions; equal ones keep their order.
    void SortCaptions(std::vector<std::uint32_t>& ids) const;
    // The same when every caption is an offset text; false, with ids as they were, when one is
    // not.
    bool SortOffsets(std::vector<std::uint32_t>& ids) const;
    // The rank of each caption id in [first, first + count): equal captions share one.
    std::vector<std::uint32_t> RankCaptions(std::uint32_t first, std::uint32_t count) const;
    void MergeNewRows(std::size_t from);
    // Puts a row after its equals; returns its index.
    std::size_t Insert(const tEntry& entry);
    // Drops the captions and details that no row uses any more, once they are many.
    void CompactIfWasteful();

    std::unique_ptr<TCaptionCollator> collator_;
    std::vector<TCaptionCollator::tCaption> captions_;
    std::vector<std::string> details_;
    // The tag of each detail; empty (every tag 0) until a row is staged with another.
    std::vector<std::uint32_t> tags_;
    std::vector<tEntry> rows_;
    // Staged: the last stagedCaptions_ captions and the last stagedRows_ details, row k's the
    // k-th. While row k has the k-th staged caption too (as a file's rows have), the rows'
    // captions are not written down.
    std::size_t stagedCaptions_ = 0;
    std::size_t stagedRows_ = 0;
    bool stagedInStep_ = true;
    std::vector<std::uint32_t> stagedCaptionOf_; // once they are not in step
    std::uint64_t revision_ = 0;
};

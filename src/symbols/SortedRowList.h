#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Orders captions the way the lists of the window do: ICU's root collation at tertiary
// strength (punctuation before digits before letters, lower case before upper case, case only
// breaking ties), then the bytes, so that only identical captions compare equal. Each byte of a
// caption is one character (Latin-1).
class TCaptionCollator {
public:
    TCaptionCollator();
    ~TCaptionCollator();
    TCaptionCollator(const TCaptionCollator&) = delete;
    TCaptionCollator& operator=(const TCaptionCollator&) = delete;

    // ICU's sort key of a caption followed by its bytes: keys compare (as byte strings) as
    // captions collate.
    std::string SortKey(std::string_view caption) const;
    // <0, 0, >0 as a collates before, equal to or after b.
    int Compare(std::string_view a, std::string_view b) const;

    // A caption with the sort keys it has been given so far.
    struct tCaption {
        explicit tCaption(std::string text) : Text(std::move(text)) { MakeKeys(); }
        explicit tCaption(std::string_view text) : Text(text) { MakeKeys(); }
        std::string Text;
        // Made when a caption that is not plain meets this one; kept apart, as few captions
        // need one and a list may hold hundreds of thousands.
        mutable std::unique_ptr<std::string> IcuKey;
        // Captions made only of ASCII letters, digits, the space and the common punctuation
        // (nearly all offset texts and function names) are ordered without ICU: their weights
        // are plain (no contractions or expansions), so their primary weights, then their
        // length, then their case order them as ICU does. Head packs the primary weights of the
        // first ten characters (0 after the end); captions with equal heads are compared in full.
        std::uint64_t Head = 0;
        bool Plain = true;

    private:
        void MakeKeys();
    };
    bool Less(const tCaption& a, const tCaption& b) const {
        if (a.Plain && b.Plain)
            return a.Head != b.Head ? a.Head < b.Head : PlainLess(a.Text, b.Text);
        return IcuKeyOf(a) < IcuKeyOf(b);
    }

private:
    // The order of two plain captions: their primary weights, then (one being a prefix of the
    // other in weights) the shorter first, then the first difference in case, lower first.
    static bool PlainLess(std::string_view a, std::string_view b);
    const std::string& IcuKeyOf(const tCaption& c) const;
    struct tImpl;
    std::unique_ptr<tImpl> impl_;
};

// The list behind the symbol table and the results: rows always in ascending caption order;
// rows with equal captions keep the order in which they were added (a new row goes after its
// equals). Appending many rows at once costs one sort and gives the order of adding them one
// by one. Captions and details are kept in pools, each written once; the ordered rows are pairs
// of indexes into them, so that sorting and merging move 8 bytes a row.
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
    // Where a row of this caption would be added: after every row whose caption is not after it.
    std::size_t UpperBound(std::string_view caption) const;
    // Goes up with every change, so that a view can tell whether it must redraw.
    std::uint64_t Revision() const { return revision_; }

    // Adds one row; returns its index.
    std::size_t Add(std::string caption, std::string detail);
    // Adds many rows: one sort of the new rows, then one merge.
    void Append(std::vector<tRow> rows);
    // Adds rows one at a time and sorts them in at once: Stage each row, then Commit. Staged
    // rows are not in the list until Commit, which every other change makes first.
    void Stage(std::string_view caption, std::string_view detail);
    void Commit();
    // Room for `rows` more rows.
    void Reserve(std::size_t rows);
    // Adds `count` rows whose captions are given once: row i has the caption
    // captions[captionOf(i)] and the detail detailOf(i). Each caption is kept and keyed once,
    // however many rows it has.
    template <typename CaptionOf, typename DetailOf>
    void Append(const std::vector<std::string_view>& captions, std::size_t count,
                CaptionOf captionOf, DetailOf detailOf) {
        Commit();
        if (count == 0)
            return;
        ++revision_;
        const std::uint32_t firstCaption = PoolSize(captions_.size(), 0);
        std::vector<std::uint32_t> ids(captions.size(), UINT32_MAX);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t& id = ids.at(captionOf(i));
            if (id == UINT32_MAX)
                id = NewCaption(std::string(captions[captionOf(i)]));
        }
        const std::uint32_t firstDetail = PoolSize(details_.size(), count);
        details_.reserve(details_.size() + count);
        for (std::size_t i = 0; i < count; ++i)
            details_.push_back(detailOf(i));
        PlaceNewRows(
            count, firstCaption, [&](std::size_t i) { return ids[captionOf(i)]; }, firstDetail);
    }
    // Removes the row at `index`.
    void Remove(std::size_t index);
    // Sets the caption of the row at `index` and sorts the list again; returns its new index.
    std::size_t SetCaption(std::size_t index, std::string caption);
    // Removes every row.
    void Clear();

private:
    struct tEntry {
        std::uint32_t Caption; // index into captions_
        std::uint32_t Detail;  // index into details_
    };
    bool EntryLess(const tEntry& a, const tEntry& b) const {
        return collator_->Less(captions_[a.Caption], captions_[b.Caption]);
    }
    // The index of the next of `adding` new entries in a pool of `size`; fails if the indexes
    // would not fit in 32 bits.
    static std::uint32_t PoolSize(std::size_t size, std::size_t adding);
    std::uint32_t NewCaption(std::string text);
    // Sorts caption ids by their captions; equal ones keep their order.
    void SortCaptions(std::vector<std::uint32_t>& ids) const;
    // The rank of each caption id in [first, first + count): equal captions share one.
    std::vector<std::uint32_t> RankCaptions(std::uint32_t first, std::uint32_t count) const;
    // Places `count` new rows, row i with caption id captionOf(i) and detail firstDetail + i,
    // after the old ones in caption order (a counting sort by rank: equal captions keep their
    // order); then merges old and new rows.
    template <typename CaptionOf>
    void PlaceNewRows(std::size_t count, std::uint32_t firstCaption, CaptionOf captionOf,
                      std::uint32_t firstDetail) {
        const auto captionCount = static_cast<std::uint32_t>(captions_.size()) - firstCaption;
        const std::vector<std::uint32_t> rank = RankCaptions(firstCaption, captionCount);
        std::vector<std::size_t> start(captionCount + 1, 0);
        for (std::size_t i = 0; i < count; ++i)
            ++start[rank[captionOf(i) - firstCaption] + 1];
        for (std::size_t r = 1; r < start.size(); ++r)
            start[r] += start[r - 1];
        const std::size_t from = rows_.size();
        rows_.resize(from + count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t caption = captionOf(i);
            rows_[from + start[rank[caption - firstCaption]]++] = {
                caption, firstDetail + static_cast<std::uint32_t>(i)};
        }
        MergeNewRows(from);
    }
    void MergeNewRows(std::size_t from);
    // Puts a row after its equals; returns its index.
    std::size_t Insert(const tEntry& entry);
    // Drops the captions and details that no row uses any more, once they are many.
    void CompactIfWasteful();

    std::unique_ptr<TCaptionCollator> collator_;
    std::vector<TCaptionCollator::tCaption> captions_;
    std::vector<std::string> details_;
    std::vector<tEntry> rows_;
    std::size_t staged_ = 0; // the last entries of both pools
    std::uint64_t revision_ = 0;
};

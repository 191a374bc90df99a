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
        explicit tCaption(std::string text);
        std::string Text;
        // Captions made only of ASCII letters, digits and "_" (nearly all offset texts and
        // function names) are ordered without ICU: their weights are plain (no contractions or
        // expansions), so their primary weights, then their case, order them as ICU does.
        // Head packs the primary weights of the first ten characters (0 after the end), Case
        // their case (1 for upper, first character highest); longer captions also have the
        // whole key: every primary weight, a 0, then the case of every character.
        bool Plain;
        std::uint64_t Head = 0;
        std::uint16_t Case = 0;
        std::string PlainKey;
        mutable std::string IcuKey; // made when a caption that is not plain meets this one
    };
    bool Less(const tCaption& a, const tCaption& b) const {
        if (a.Plain && b.Plain) {
            if (a.Head != b.Head)
                return a.Head < b.Head;
            if (!a.PlainKey.empty() && !b.PlainKey.empty())
                return a.PlainKey < b.PlainKey;
            if (a.Text.size() != b.Text.size())
                return a.Text.size() < b.Text.size(); // ten characters, a prefix of the other
            return a.Case < b.Case;
        }
        return IcuKeyOf(a) < IcuKeyOf(b);
    }

private:
    const std::string& IcuKeyOf(const tCaption& c) const;
    struct tImpl;
    std::unique_ptr<tImpl> impl_;
};

// The list behind the symbol table and the results: rows always in ascending caption order;
// rows with equal captions keep the order in which they were added (a new row goes after its
// equals). Appending many rows at once costs one sort and gives the order of adding them one
// by one.
class TSortedRowList {
public:
    TSortedRowList();
    ~TSortedRowList();
    TSortedRowList(TSortedRowList&&) noexcept;
    TSortedRowList& operator=(TSortedRowList&&) noexcept;

    std::size_t Count() const { return rows_.size(); }
    bool Empty() const { return rows_.empty(); }
    tRowRef operator[](std::size_t index) const {
        return {captions_[rows_[index].Caption].Text, rows_[index].Detail};
    }
    // Goes up with every change, so that a view can tell whether it must redraw.
    std::uint64_t Revision() const { return revision_; }

    // Adds one row; returns its index.
    std::size_t Add(std::string caption, std::string detail);
    // Adds many rows: one sort of the new rows, then one merge.
    void Append(std::vector<tRow> rows);
    // Adds `count` rows whose captions are given once: row i has the caption
    // captions[captionOf(i)] and the detail detailOf(i), written once, straight into its place.
    // Each caption is kept and keyed once, however many rows it has.
    template <typename CaptionOf, typename DetailOf>
    void Append(const std::vector<std::string_view>& captions, std::size_t count,
                CaptionOf captionOf, DetailOf detailOf) {
        if (count == 0)
            return;
        ++revision_;
        const auto first = static_cast<std::uint32_t>(captions_.size());
        std::vector<std::uint32_t> ids(captions.size(), UINT32_MAX);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t& id = ids.at(captionOf(i));
            if (id == UINT32_MAX)
                id = NewCaption(std::string(captions[captionOf(i)]));
        }
        PlaceNewRows(
            count, first, [&](std::size_t i) { return ids[captionOf(i)]; }, detailOf);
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
        std::string Detail;
    };
    bool EntryLess(const tEntry& a, const tEntry& b) const {
        return collator_->Less(captions_[a.Caption], captions_[b.Caption]);
    }
    std::uint32_t NewCaption(std::string text);
    // Sorts caption ids by their captions; equal ones keep their order.
    void SortCaptions(std::vector<std::uint32_t>& ids) const;
    // The rank of each caption id in [first, first + count): equal captions share one.
    std::vector<std::uint32_t> RankCaptions(std::uint32_t first, std::uint32_t count) const;
    // Places `count` new rows, row i with caption id captionOf(i) and detail detailOf(i), after
    // the old ones in caption order (a counting sort by rank: equal captions keep their order),
    // writing each detail once, straight into its place; then merges old and new rows.
    template <typename CaptionOf, typename DetailOf>
    void PlaceNewRows(std::size_t count, std::uint32_t firstCaption, CaptionOf captionOf,
                      DetailOf detailOf) {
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
            tEntry& entry = rows_[from + start[rank[caption - firstCaption]]++];
            entry.Caption = caption;
            entry.Detail = detailOf(i);
        }
        MergeNewRows(from);
    }
    void MergeNewRows(std::size_t from);

    std::unique_ptr<TCaptionCollator> collator_;
    std::vector<TCaptionCollator::tCaption> captions_;
    std::vector<tEntry> rows_;
    std::uint64_t revision_ = 0;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One row of a sorted row list: a caption, by which the list is ordered, and one detail.
struct tRow {
    std::string Caption;
    std::string Detail;
};

// Orders captions the way the lists of the window do: ICU's root collation at tertiary
// strength (punctuation before digits before letters, lower case before upper case, case only
// breaking ties), then the code points, so that only identical captions compare equal. Each
// byte of a caption is one character (Latin-1). Sort keys are made once per distinct caption.
class TCaptionCollator {
public:
    TCaptionCollator();
    ~TCaptionCollator();
    TCaptionCollator(const TCaptionCollator&) = delete;
    TCaptionCollator& operator=(const TCaptionCollator&) = delete;

    // The sort key of a caption: keys compare with memcmp (as std::string) as captions collate.
    std::string SortKey(std::string_view caption) const;
    // <0, 0, >0 as a collates before, equal to or after b.
    int Compare(std::string_view a, std::string_view b) const;

private:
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
    // Goes up with every change, so that a view can tell whether it must redraw.
    std::uint64_t Revision() const { return revision_; }
    const tRow& operator[](std::size_t index) const { return rows_[index].Row; }
    // The rows in order, as a new vector (for tests and writers).
    std::vector<tRow> Rows() const;

    // Adds one row; returns its index.
    std::size_t Add(std::string caption, std::string detail);
    // Adds many rows: one sort of the new rows, then one merge.
    void Append(std::vector<tRow> rows);
    // Removes the row at `index`.
    void Remove(std::size_t index);
    // Sets the caption of the row at `index` and sorts the list again; returns its new index.
    std::size_t SetCaption(std::size_t index, std::string caption);
    // Removes every row.
    void Clear();

private:
    struct tEntry {
        tRow Row;
        const std::string* Key; // owned by keys_
    };
    const std::string* KeyOf(const std::string& caption);
    static bool KeyLess(const tEntry& a, const tEntry& b) { return *a.Key < *b.Key; }

    std::unique_ptr<TCaptionCollator> collator_;
    std::unordered_map<std::string, std::string> keys_; // caption -> sort key
    std::vector<tEntry> rows_;
    std::uint64_t revision_ = 0;
};

#pragma once

#include <cstddef>
#include <string>

#include "symbols/SortedRowList.h"

// Told of a change to one row of a sorted row list: first what is about to happen, while the list
// is still as it was, then that it is done. A view keeps its selection on the rows that stay.
class TRowListObserver {
public:
    virtual ~TRowListObserver() = default;
    // A row is about to be inserted at `index`.
    virtual void RowInserting(std::size_t index) = 0;
    // The row at `index` is about to be removed.
    virtual void RowRemoving(std::size_t index) = 0;
    // The row at `from` is about to change and then stand at `to`, an index of the list as it will
    // be; `to` may equal `from`.
    virtual void RowMoving(std::size_t from, std::size_t to) = 0;
    // The change announced last is done (or failed part way: the list then says what it holds).
    virtual void RowChanged() = 0;
};

// A row of a list that only grows, to be found again after rows were added: its caption and its
// place among the rows of that caption, which new rows of the same caption follow.
struct tRowMark {
    std::string Caption;
    std::size_t Among = 0;
};
tRowMark MarkRow(const TSortedRowList& list, std::size_t index);
// The index of the marked row now.
std::size_t FindMarkedRow(const TSortedRowList& list, const tRowMark& mark);

/*
 * Marks a row by its caption and the number of equal captions before it, which rows added later
 * leave unchanged.
 */
#include "symbols/RowChanges.h"

#include <stdexcept>

tRowMark MarkRow(const TSortedRowList& list, std::size_t index) {
    if (index >= list.Count())
        throw std::out_of_range("row index out of range");
    tRowMark mark{list[index].Caption, 0};
    // Only identical captions are equal in the list's order.
    while (index > mark.Among && list[index - mark.Among - 1].Caption == mark.Caption)
        ++mark.Among;
    return mark;
}

std::size_t FindMarkedRow(const TSortedRowList& list, const tRowMark& mark) {
    std::size_t first = list.UpperBound(mark.Caption);
    // UpperBound gives the end of the equals; walking back finds their first.
    while (first > 0 && list[first - 1].Caption == mark.Caption)
        --first;
    return first + mark.Among;
}

/*
 * Shows a sorted row list to Qt's views without copying it: reads go straight to the list, and the
 * model itself keeps only the revision that the views last saw. A change of one row runs in three
 * steps: RowInserting, RowRemoving or RowMoving announces it while the list is still as it was,
 * the list changes, and RowChanged closes the announcement. Refresh catches other changes by
 * comparing revisions. An edited caption goes out through the rename callback rather than being
 * written here.
 */
#include "ui/RowListModel.h"

#include <utility>

#include "ui/AppText.h"

TRowListModel::TRowListModel(TSortedRowList& rows, std::array<QString, 2> titles,
                             bool captionEditable, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows), titles_(std::move(titles)),
      captionEditable_(captionEditable), shownRevision_(rows.Revision()) {}

QModelIndex TRowListModel::index(int row, int column, const QModelIndex& parent) const {
    // The column bound is the enum's Count, so 0 and 1 pass and 2 gives an invalid index, as does
    // a row equal to the list's count.
    if (parent.isValid() || row < 0 || column < 0 || column >= static_cast<int>(tColumn::Count) ||
        static_cast<std::size_t>(row) >= rows_.Count())
        return {};
    return createIndex(row, column);
}

int TRowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.Count());
}

int TRowListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(tColumn::Count);
}

QVariant TRowListModel::data(const QModelIndex& index, int role) const {
    // An index can outlast its row, so the row is checked against the list as it now is before
    // anything reads it.
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= rows_.Count())
        return {};
    if (role == Qt::ToolTipRole)
        return toolTip_ ? toolTip_(static_cast<std::size_t>(index.row())) : QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole)
        return {};
    const tRowRef row = rows_[static_cast<std::size_t>(index.row())];
    return BytesToText(static_cast<tColumn>(index.column()) == tColumn::Caption ? row.Caption
                                                                                : row.Detail);
}

QVariant TRowListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 1)
        return {};
    return titles_[static_cast<std::size_t>(section)];
}

Qt::ItemFlags TRowListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    const bool caption = static_cast<tColumn>(index.column()) == tColumn::Caption;
    // A flat list: the views need not ask each of its rows for children.
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    // A list that is not selected by whole rows selects by its caption only.
    if (caption || !captionEditable_)
        f |= Qt::ItemIsSelectable;
    if (caption && captionEditable_)
        f |= Qt::ItemIsEditable;
    return f;
}

bool TRowListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // The flags decide here too: the detail column, or a list built without editable captions,
    // refuses the edit.
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable) || !rename_)
        return false;
    // The command tells the views how the row moves (RowMoving).
    rename_(static_cast<std::size_t>(index.row()), TextToBytes(value.toString()));
    // Renaming may have moved the row, so the index may name another one by now and is not used
    // again.
    return true;
}

void TRowListModel::Refresh() {
    if (shownRevision_ == rows_.Revision())
        return;
    // One reset: per-row signals would re-layout a million rows.
    beginResetModel();
    shownRevision_ = rows_.Revision();
    endResetModel();
}

void TRowListModel::RowInserting(std::size_t index) {
    Refresh(); // the announcement is of a change to the rows the views know
    pending_ = tPending::Insert;
    // Counted before the row goes in: with 4 rows RowChanged must find 5, or it treats the
    // insertion as failed.
    expectedCount_ = rows_.Count() + 1;
    beginInsertRows({}, static_cast<int>(index), static_cast<int>(index));
}

void TRowListModel::RowRemoving(std::size_t index) {
    Refresh();
    pending_ = tPending::Remove;
    expectedCount_ = rows_.Count() - 1;
    beginRemoveRows({}, static_cast<int>(index), static_cast<int>(index));
}

void TRowListModel::RowMoving(std::size_t from, std::size_t to) {
    Refresh();
    expectedCount_ = rows_.Count();
    pendingRow_ = to;
    // Qt refuses a move of a row onto its own place, and endMoveRows must not follow a refused
    // begin. A rename that leaves the row where it is therefore becomes a plain change of data.
    if (from == to) {
        pending_ = tPending::Change;
        return;
    }
    pending_ = tPending::Move;
    // Qt counts the destination among the rows before the move.
    const int before = static_cast<int>(to > from ? to + 1 : to);
    // Row 1 going to final index 3 is announced as before row 4; row 3 going to 1 as before row 1.
    beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, before);
}

void TRowListModel::RowChanged() {
    const tPending done = std::exchange(pending_, tPending::None);
    // One change of one row, as announced.
    const bool asAnnounced =
        rows_.Revision() == shownRevision_ + 1 && rows_.Count() == expectedCount_;
    // The matching end call is made even when the change failed, since Qt needs each begin closed
    // before the reset below may start.
    switch (done) {
    case tPending::Insert:
        endInsertRows();
        break;
    case tPending::Remove:
        endRemoveRows();
        break;
    case tPending::Move:
        endMoveRows();
        break;
    case tPending::Change:
        if (asAnnounced) {
            const int row = static_cast<int>(pendingRow_);
            emit dataChanged(index(row, 0), index(row, static_cast<int>(tColumn::Count) - 1));
        }
        break;
    case tPending::None:
        break;
    }
    if (asAnnounced) {
        // Taking over the new revision keeps the next Refresh from resetting the views, which
        // would lose their selection.
        shownRevision_ = rows_.Revision();
    } else {
        // A change that failed part way, or never happened: the views start again from the list.
        beginResetModel();
        shownRevision_ = rows_.Revision();
        endResetModel();
    }
}

QString TRowListModel::RowText(int row) const {
    // An index that is not valid has row -1, which gives an empty text here.
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.Count())
        return {};
    const tRowRef r = rows_[static_cast<std::size_t>(row)];
    return BytesToText(r.Caption) + QLatin1Char('\t') + BytesToText(r.Detail);
}

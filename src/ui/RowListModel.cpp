#include "ui/RowListModel.h"

#include "ui/AppText.h"

TRowListModel::TRowListModel(TSortedRowList& rows, std::array<QString, 2> titles,
                             bool captionEditable, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows), titles_(std::move(titles)),
      captionEditable_(captionEditable), shownRevision_(rows.Revision()) {}

QModelIndex TRowListModel::index(int row, int column, const QModelIndex& parent) const {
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
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= rows_.Count())
        return {};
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
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    const int from = index.row();
    emit layoutAboutToBeChanged();
    const int to = static_cast<int>(
        rows_.SetCaption(static_cast<std::size_t>(from), TextToBytes(value.toString())));
    // The edited row moves from `from` to `to`; the rows between shift by one.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& i : before) {
        int r = i.row();
        if (r == from)
            r = to;
        else if (from < to && r > from && r <= to)
            --r;
        else if (to < from && r >= to && r < from)
            ++r;
        after << createIndex(r, i.column());
    }
    changePersistentIndexList(before, after);
    shownRevision_ = rows_.Revision();
    emit layoutChanged();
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

QString TRowListModel::RowText(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.Count())
        return {};
    const tRowRef r = rows_[static_cast<std::size_t>(row)];
    return BytesToText(r.Caption) + QLatin1Char('\t') + BytesToText(r.Detail);
}

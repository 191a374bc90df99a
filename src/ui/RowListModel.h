#pragma once

#include <array>
#include <cstdint>

#include <QAbstractTableModel>

#include "symbols/SortedRowList.h"

// Shows a sorted row list as a table of two columns: the caption and the detail.
class TRowListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum class tColumn { Caption, Detail, Count };

    TRowListModel(TSortedRowList& rows, std::array<QString, 2> titles, bool captionEditable,
                  QObject* parent = nullptr);

    // The same indexes as the table model's, without asking for the counts through virtual calls:
    // a view lays out every row after a search.
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Tells the views once when the list changed behind the model's back (a command).
    void Refresh();
    // The row as the two texts joined by a tab, for the clipboard.
    QString RowText(int row) const;

private:
    TSortedRowList& rows_;
    std::array<QString, 2> titles_;
    bool captionEditable_;
    std::uint64_t shownRevision_;
};

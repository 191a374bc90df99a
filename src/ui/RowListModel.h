#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <QAbstractTableModel> // IWYU pragma: keep

#include "symbols/RowChanges.h"
#include "symbols/SortedRowList.h"

// Shows a sorted row list as a table of two columns: the caption and the detail. A command that
// changes one row tells the views of that row alone, so that their selection stays on its row;
// any other change shows as a reset.
class TRowListModel : public QAbstractTableModel, public TRowListObserver {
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

    // What an edited caption is handed to (the row's index, the new caption); without it the
    // captions cannot be edited.
    using tRename = std::function<void(std::size_t row, std::string caption)>;
    void SetRename(tRename rename) { rename_ = std::move(rename); }

    // The tooltip of a row; without it rows have none.
    using tToolTip = std::function<QString(std::size_t row)>;
    void SetToolTip(tToolTip toolTip) { toolTip_ = std::move(toolTip); }

    // Tells the views once when the list changed behind the model's back (a command).
    void Refresh();

    void RowInserting(std::size_t index) override;
    void RowRemoving(std::size_t index) override;
    void RowMoving(std::size_t from, std::size_t to) override;
    void RowChanged() override;
    // The row as the two texts joined by a tab, for the clipboard.
    QString RowText(int row) const;

private:
    TSortedRowList& rows_;
    std::array<QString, 2> titles_;
    bool captionEditable_;
    tRename rename_;
    tToolTip toolTip_;
    std::uint64_t shownRevision_;
    // The change announced and not yet done.
    enum class tPending { None, Insert, Remove, Move, Change };
    tPending pending_ = tPending::None;
    std::size_t pendingRow_ = 0;
    std::size_t expectedCount_ = 0;
};

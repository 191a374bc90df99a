#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QMainWindow>

#include "app/AppState.h"

class QAction;
class QGroupBox;
class QLabel;
class QMenu;
class QTreeView;
class TAboutF;
class TFileDialogs;
class TMessageBoxes;
class TRowListModel;
class TSymF;

// The main window: the symbol table on the left, the search results on the right, the image
// summary in the status bar and the menus whose commands drive it all. It owns the state.
class TMainF : public QMainWindow {
    Q_OBJECT

public:
    TMainF(TFileDialogs& dialogs, TMessageBoxes& messages, QWidget* parent = nullptr);
    ~TMainF() override;

    // The two windows that Add and About show, created after this one.
    void SetWindows(TAboutF* aboutF, TSymF* symF);

    TAppState& State() { return state_; }
    // The selected row of the symbol table, if any.
    std::optional<std::size_t> SelectedSymbolRow() const;
    // Appends a row to the symbol table (the symbol editor's Add).
    void AddSymbol(const std::string& offsetText, const std::string& name);
    // Shows the lists and the status bar as the state now is.
    void ShowState();
    // Opens the image at `path` (in the file system's encoding) as Open ROM does once its dialog
    // is confirmed: a failure becomes the command's message box.
    void OpenRom(const std::string& path);

    QTreeView* CODView = nullptr;
    QTreeView* ROMView = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    std::array<QLabel*, 10> StatusPanels{};
    QMenu* File1 = nullptr;
    QMenu* Symbols1 = nullptr;
    QMenu* Help1 = nullptr;

public slots:
    void OpenROM1Click();
    void OpenCOD1Click();
    void SaveCOD1Click();
    void Quit1Click();
    void SeachAll1Click();
    void SearchSelected1Click();
    void Add1Click();
    void Delete1Click();
    void About1Click();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The one place where the failure of a command becomes a message box; the window then takes
    // commands again with whatever the command left. `afterShown` runs once the lists show the
    // state, before any message.
    void RunCommand(const std::function<void()>& command,
                    const std::function<void()>& afterShown = {});
    // A search, the selected result staying selected.
    void RunSearch(const std::function<void()>& search);
    std::optional<std::size_t> SelectedResultRow() const;
    // Open COD, before a message box: the lists as read so far.
    void ShowReadSoFar();
    QAction* AddItem(QMenu* menu, const char* name, const QString& caption,
                     void (TMainF::*handler)());
    void AddSeparator(QMenu* menu, const char* name);
    QTreeView* MakeList(QGroupBox* box, const char* name, TRowListModel* model);
    void CopySelectedRow(QTreeView* view, TRowListModel* model);

    // "JAL at 0x80000410 in GameMain+0x10" for a result row.
    QString ResultToolTip(std::size_t row);

    TFileDialogs& dialogs_;
    TMessageBoxes& messages_;
    TAppState state_;
    // The callers and segments of the tooltips, made again when the lists change.
    std::optional<TCrossReference> xref_;
    std::pair<std::uint64_t, std::uint64_t> xrefRevisions_{};
    TRowListModel* codModel_ = nullptr;
    TRowListModel* romModel_ = nullptr;
    TAboutF* aboutF_ = nullptr;
    TSymF* symF_ = nullptr;
};

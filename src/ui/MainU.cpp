#include "ui/MainU.h"

#include <exception>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTreeView>

#include "io/Errors.h"
#include "io/Text.h"
#include "rom/Country.h"
#include "ui/AboutU.h"
#include "ui/AppText.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBoxes.h"
#include "ui/RowListModel.h"
#include "ui/SymU.h"

namespace {

const tFileDialog OpenROMDlg{
    QStringLiteral("OpenROMDlg"), false,
    QStringLiteral("Rom Images (*.v64,*.bin,*.rom)|*.v64;*.bin;*.rom|All Files (*.*)|*.*")};
const tFileDialog OpenCODDlg{QStringLiteral("OpenCODDlg"), false,
                             QStringLiteral("Symbol Table (*.cod)|*.cod|All Files (*.*)|*.*")};
const tFileDialog SaveCODDlg{QStringLiteral("SaveCODDlg"), true,
                             QStringLiteral("Symbol Table (*.cod)|*.cod|All Files (*.*)|*.*")};

struct tPanel {
    int Width;
    Qt::Alignment Alignment;
    const char* Label; // null for a value panel
};
constexpr std::array<tPanel, 10> Panels = {{
    {55, Qt::AlignRight, "Filename :"},
    {90, Qt::AlignLeft, nullptr},
    {45, Qt::AlignRight, "Name :"},
    {150, Qt::AlignLeft, nullptr},
    {54, Qt::AlignRight, "Country :"},
    {50, Qt::AlignLeft, nullptr},
    {38, Qt::AlignRight, "Size :"},
    {100, Qt::AlignLeft, nullptr},
    {50, Qt::AlignRight, "Format :"},
    {50, Qt::AlignLeft, nullptr},
}};

// A box lays out its whole text before it shows: a line of megabytes would freeze the window
// for minutes. The core and the command-line tool still report the whole line.
constexpr std::size_t ShownLineLength = 500;

// "a Project64", "an nm": the format's title as the question names it.
QString FormatWithArticle(tSymbolFormat format) {
    const QString title = QString::fromLatin1(SymbolFormatTitle(format));
    // Said letter by letter, "nm" begins with a vowel sound.
    const bool vowel = format == tSymbolFormat::Nm ||
                       (!title.isEmpty() && QStringLiteral("AEIOUaeiou").contains(title[0]));
    return (vowel ? QStringLiteral("an ") : QStringLiteral("a ")) + title;
}

std::string BoundedMessage(const std::string& text) {
    const std::size_t keep = InvalidSymbolPrefix.size() + ShownLineLength;
    if (text.size() <= keep)
        return text;
    return text.substr(0, keep) + "... (" + std::to_string(text.size() - keep) +
           " more characters)";
}

// A list that makes no row current by itself when it gains the focus, as Qt's lists do with
// their first row: the focus frame of a current row that is not selected looks like a selection,
// and Delete and Search Selected go by the selection. The keys still reach the rows: Down chooses
// the first.
class TListView : public QTreeView {
public:
    using QTreeView::QTreeView;

protected:
    void focusInEvent(QFocusEvent* event) override {
        const bool hadCurrent = currentIndex().isValid();
        QTreeView::focusInEvent(event);
        if (!hadCurrent && currentIndex().isValid())
            selectionModel()->clearCurrentIndex();
    }
};

// The symbol reader's messages, as modal message boxes over the main window, one each, until the
// user skips the rest; then Finish says in one more box how many were not shown.
class TMessengerForWindow : public TMessenger {
public:
    // `beforeBox` lets the window show the lists as they stand before each box.
    TMessengerForWindow(TMessageBoxes& boxes, QWidget* parent, std::function<void()> beforeBox)
        : boxes_(boxes), parent_(parent), beforeBox_(std::move(beforeBox)) {}
    void ShowMessage(const std::string& text) override {
        if (!showing_) {
            ++skipped_;
            return;
        }
        beforeBox_();
        showing_ = boxes_.Inform(parent_, BytesToText(BoundedMessage(text)));
    }
    // After the read, whatever its end.
    void Finish() {
        if (skipped_ == 0)
            return;
        beforeBox_();
        boxes_.Notify(parent_,
                      QStringLiteral("%1 more invalid symbol lines were not shown.").arg(skipped_));
        skipped_ = 0;
    }

private:
    TMessageBoxes& boxes_;
    QWidget* parent_;
    std::function<void()> beforeBox_;
    bool showing_ = true;
    std::size_t skipped_ = 0;
};

} // namespace

TMainF::TMainF(TFileDialogs& dialogs, TMessageBoxes& messages, QWidget* parent)
    : QMainWindow(parent), dialogs_(dialogs), messages_(messages) {
    setObjectName(QStringLiteral("MainF"));
    setWindowTitle(AppTitle);

    auto* menu = menuBar();
    menu->setObjectName(QStringLiteral("MainMenu1"));
    File1 = menu->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    AddItem(File1, "OpenROM1", QStringLiteral("Open &ROM"), &TMainF::OpenROM1Click);
    AddItem(File1, "OpenCOD1", QStringLiteral("Open &COD"), &TMainF::OpenCOD1Click);
    AddSeparator(File1, "N2");
    AddItem(File1, "SaveCOD1", QStringLiteral("&Save COD"), &TMainF::SaveCOD1Click);
    AddSeparator(File1, "N1");
    AddItem(File1, "Quit1", QStringLiteral("&Quit"), &TMainF::Quit1Click);
    Symbols1 = menu->addMenu(QStringLiteral("&Symbols"));
    Symbols1->setObjectName(QStringLiteral("Symbols1"));
    AddItem(Symbols1, "SeachAll1", QStringLiteral("Search &All"), &TMainF::SeachAll1Click);
    AddItem(Symbols1, "SearchSelected1", QStringLiteral("Search &Selected"),
            &TMainF::SearchSelected1Click);
    AddSeparator(Symbols1, "N3");
    AddItem(Symbols1, "Add1", QStringLiteral("A&dd ..."), &TMainF::Add1Click);
    AddItem(Symbols1, "Delete1", QStringLiteral("&Delete ..."), &TMainF::Delete1Click);
    Help1 = menu->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    AddItem(Help1, "About1", QStringLiteral("&About"), &TMainF::About1Click);

    auto* client = new QWidget(this);
    client->setFixedSize(714, 423);
    // Group boxes whose caption sits on the frame line, so that the lists at 8, 15 lie inside.
    client->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 8px; padding: 0 2px; }"));
    setCentralWidget(client);

    GroupBox1 = new QGroupBox(QStringLiteral("Symbol File"), client);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(0, 0, 353, 417);
    codModel_ =
        new TRowListModel(state_.SymbolTable,
                          {QStringLiteral("Offset"), QStringLiteral("Function Name")}, false, this);
    CODView = MakeList(GroupBox1, "CODView", codModel_);
    CODView->setSelectionBehavior(QAbstractItemView::SelectRows);
    CODView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    CODView->setColumnWidth(0, 95);
    // The name fills the rest of the list, at most 205 wide.
    CODView->setColumnWidth(1, std::min(205, CODView->width() - 2 * CODView->frameWidth() - 95));
    QPalette black = CODView->palette();
    black.setColor(QPalette::Text, Qt::black);
    CODView->setPalette(black);

    GroupBox2 = new QGroupBox(QStringLiteral("ROM Image"), client);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(360, 0, 353, 417);
    romModel_ = new TRowListModel(
        state_.Results, {QStringLiteral("Function Call"), QStringLiteral("Offset")}, true, this);
    ROMView = MakeList(GroupBox2, "ROMView", romModel_);
    ROMView->setSelectionBehavior(QAbstractItemView::SelectItems);
    ROMView->setEditTriggers(QAbstractItemView::SelectedClicked |
                             QAbstractItemView::EditKeyPressed);
    // An edited caption is a command of its own.
    romModel_->SetRename([this](std::size_t row, std::string caption) {
        RunCommand([&] { state_.RenameResult(row, std::move(caption)); });
    });
    romModel_->SetToolTip([this](std::size_t row) { return ResultToolTip(row); });
    state_.ObserveRows(codModel_, romModel_);
    ROMView->setColumnWidth(0, 220);
    ROMView->setColumnWidth(1, 113);
    setTabOrder(CODView, ROMView);

    auto* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar"));
    bar->setSizeGripEnabled(false);
    bar->setFixedSize(714, 19);
    bar->setFont(SansSerifFont(11));
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));
    auto* panels = new QWidget(bar);
    auto* row = new QHBoxLayout(panels);
    row->setContentsMargins(0, 0, 0, 0);
    // Each panel begins where the one before it ends, as the parts of the platform's status bars
    // do: the last one's rest of the bar holds its longest texts.
    row->setSpacing(0);
    for (std::size_t i = 0; i < Panels.size(); ++i) {
        auto* label = new QLabel(
            Panels[i].Label ? QString::fromLatin1(Panels[i].Label) : QStringLiteral("-"), panels);
        label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        label->setAlignment(Panels[i].Alignment | Qt::AlignVCenter);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setTextFormat(Qt::PlainText);
        // The last panel takes the rest of the bar: its longest texts, "Swaped N64" and
        // "Swaped V64", are wider than its own width.
        const bool last = i + 1 == Panels.size();
        if (last) {
            label->setMinimumWidth(Panels[i].Width);
            label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        } else {
            label->setFixedWidth(Panels[i].Width);
        }
        row->addWidget(label, last ? 1 : 0);
        StatusPanels[i] = label;
    }
    bar->addWidget(panels, 1);

    setFixedSize(sizeHint());
}

TMainF::~TMainF() {
    // The models read the lists of state_, which goes before the widgets that QMainWindow
    // deletes: let the views let go of them first.
    state_.ObserveRows(nullptr, nullptr);
    CODView->setModel(nullptr);
    ROMView->setModel(nullptr);
    delete codModel_;
    delete romModel_;
}

void TMainF::SetWindows(TAboutF* aboutF, TSymF* symF) {
    aboutF_ = aboutF;
    symF_ = symF;
}

QAction* TMainF::AddItem(QMenu* menu, const char* name, const QString& caption,
                         void (TMainF::*handler)()) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    connect(action, &QAction::triggered, this, handler);
    return action;
}

void TMainF::AddSeparator(QMenu* menu, const char* name) {
    menu->addSeparator()->setObjectName(QString::fromLatin1(name));
}

QTreeView* TMainF::MakeList(QGroupBox* box, const char* name, TRowListModel* model) {
    auto* view = new TListView(box);
    view->setObjectName(QString::fromLatin1(name));
    view->setGeometry(8, 15, 337, 394);
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true); // no per-row measuring with a million rows
    view->setAllColumnsShowFocus(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setFont(MonospaceFont(13));
    view->header()->setStretchLastSection(false);
    view->header()->setSectionsMovable(false);
    view->header()->setFont(font());
    view->setModel(model);
    auto* copy = new QShortcut(QKeySequence::Copy, view, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this,
            [this, view, model] { CopySelectedRow(view, model); });
    return view;
}

void TMainF::CopySelectedRow(QTreeView* view, TRowListModel* model) {
    const QModelIndexList selected = view->selectionModel()->selectedIndexes();
    if (!selected.isEmpty())
        QApplication::clipboard()->setText(model->RowText(selected.constFirst().row()));
}

std::optional<std::size_t> TMainF::SelectedSymbolRow() const {
    const QModelIndexList rows = CODView->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    return static_cast<std::size_t>(rows.constFirst().row());
}

void TMainF::ShowState() {
    codModel_->Refresh();
    romModel_->Refresh();
    const tStatusValues& s = state_.Status;
    // A file's name came from the file dialog: it is shown in the file system's encoding.
    StatusPanels[1]->setText(s.FileName == "-" ? QStringLiteral("-")
                                               : QFile::decodeName(s.FileName.c_str()));
    StatusPanels[3]->setText(RomNameToText(s.Name));
    StatusPanels[5]->setText(BytesToText(s.Country));
    StatusPanels[7]->setText(BytesToText(s.Size));
    StatusPanels[9]->setText(BytesToText(s.Format));
    const std::string_view region =
        s.Country.size() == 1 ? CountryRegion(s.Country[0]) : std::string_view();
    StatusPanels[5]->setToolTip(QString::fromLatin1(region.data(), qsizetype(region.size())));
    StatusPanels[1]->setToolTip(QFile::decodeName(state_.RomInfo.FileName.c_str()));
    // The header's facts that decide where the code sits in RAM.
    QStringList facts;
    if (!state_.RomInfo.FileName.empty())
        for (const std::string& line : HeaderFactLines(state_.Facts))
            facts << BytesToText(line);
    StatusPanels[3]->setToolTip(facts.join(QLatin1Char('\n')));
}

std::optional<std::size_t> TMainF::SelectedResultRow() const {
    const QModelIndexList items = ROMView->selectionModel()->selectedIndexes();
    if (items.isEmpty())
        return std::nullopt;
    return static_cast<std::size_t>(items.constFirst().row());
}

void TMainF::RunCommand(const std::function<void()>& command,
                        const std::function<void()>& afterShown) {
    QString failure;
    try {
        command();
    } catch (const std::exception& e) {
        // Messages name files by their paths, which are in the file system's encoding; control
        // bytes from a file (a zero byte in an offset text) are shown escaped, not cut at.
        const auto* commandError = dynamic_cast<const TCommandError*>(&e);
        failure = QString::fromLocal8Bit(
            EscapeControlBytes(commandError ? commandError->Message() : std::string(e.what())));
    } catch (...) {
        failure = QStringLiteral("Unknown failure");
    }
    ShowState();
    if (afterShown)
        afterShown();
    if (!failure.isNull())
        messages_.Fail(this, failure);
}

void TMainF::RunSearch(const std::function<void()>& search) {
    // The results only grow, and the views are reset: the selected row is found again.
    std::optional<tRowMark> selected;
    if (const auto row = SelectedResultRow())
        selected = MarkRow(state_.Results, *row);
    RunCommand(search, [&] {
        if (!selected)
            return;
        const std::size_t row = FindMarkedRow(state_.Results, *selected);
        if (row < state_.Results.Count())
            ROMView->selectionModel()->setCurrentIndex(romModel_->index(static_cast<int>(row), 0),
                                                       QItemSelectionModel::ClearAndSelect);
    });
}

QString TMainF::ResultToolTip(std::size_t row) {
    const std::pair revisions{state_.SymbolTable.Revision(), state_.Results.Revision()};
    if (!xref_ || xrefRevisions_ != revisions) {
        xref_.emplace(state_.CrossReference());
        xrefRevisions_ = revisions;
    }
    return BytesToText(state_.ResultSiteText(row, *xref_));
}

void TMainF::ShowReadSoFar() {
    // The reader sorts its rows into the table once, at its end; the rows read so far are sorted
    // in now only because a box is about to be shown.
    state_.SymbolTable.Commit();
    ShowState();
}

void TMainF::AddSymbol(const std::string& offsetText, const std::string& name) {
    RunCommand([&] { state_.AddSymbol(offsetText, name); });
}

void TMainF::OpenROM1Click() {
    RunCommand([this] {
        if (const auto path = dialogs_.Run(this, OpenROMDlg))
            state_.LoadRom(QFile::encodeName(*path).toStdString());
    });
}

void TMainF::OpenRom(const std::string& path) {
    RunCommand([&] { state_.LoadRom(path); });
}

void TMainF::OpenCOD1Click() {
    RunCommand([this] {
        if (const auto path = dialogs_.Run(this, OpenCODDlg)) {
            const std::string file = QFile::encodeName(*path).toStdString();
            // A .cod file is read as it always was; a file of another tool's format only when
            // the user says so. A file that cannot be read to tell its format is read as a .cod
            // file: the lists are emptied before it fails as the reading of it does.
            tSymbolFormat format = tSymbolFormat::Cod;
            try {
                format = DetectSymbolFileFormat(file);
            } catch (const std::exception&) {
            }
            if (format != tSymbolFormat::Cod) {
                const tAnswer answer = messages_.Ask(
                    this, QStringLiteral("%1 looks like %2 symbol file. Read its function rows?")
                              .arg(QFileInfo(*path).fileName(), FormatWithArticle(format)));
                if (answer == tAnswer::Cancel)
                    return; // nothing read, nothing emptied
                if (answer == tAnswer::No)
                    format = tSymbolFormat::Cod;
            }
            TMessengerForWindow messenger(messages_, this, [this] { ShowReadSoFar(); });
            std::exception_ptr failure;
            try {
                state_.ReadSymbolFile(file, messenger, format);
            } catch (...) {
                failure = std::current_exception();
            }
            messenger.Finish();
            if (failure)
                std::rethrow_exception(failure);
        }
    });
}

void TMainF::SaveCOD1Click() {
    RunCommand([this] {
        if (const auto path = dialogs_.Run(this, SaveCODDlg))
            state_.WriteSymbolFile(QFile::encodeName(*path).toStdString());
    });
}

void TMainF::Quit1Click() {
    close();
}

void TMainF::SeachAll1Click() {
    RunSearch([this] { state_.SearchAll(); });
}

void TMainF::SearchSelected1Click() {
    RunSearch([this] { state_.SearchSelected(SelectedSymbolRow()); });
}

void TMainF::Add1Click() {
    if (symF_) {
        symF_->show();
        symF_->raise();
        symF_->activateWindow();
    }
}

void TMainF::Delete1Click() {
    RunCommand([this] {
        if (const auto row = SelectedSymbolRow()) {
            // The selection goes with its row: no neighbour becomes current and selected, so
            // that the next Delete or Search Selected waits until the user chooses again.
            CODView->selectionModel()->clear();
            state_.DeleteSymbol(*row);
        }
    });
}

void TMainF::About1Click() {
    if (aboutF_) {
        aboutF_->show();
        aboutF_->raise();
    }
}

void TMainF::closeEvent(QCloseEvent* event) {
    // Closing the main window ends the application, with the other windows open or not.
    event->accept();
    QApplication::quit();
}

// Drives the real windows on the offscreen platform, with scripted file dialogs and recorded
// message boxes in place of the real ones.
#include <deque>
#include <filesystem>
#include <functional>

#include <malloc.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include "reference/ScriptedDialogs.h"
#include "search/CallWords.h"
#include "support/TestSupport.h"
#include "ui/CallsiteApp.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBoxes.h"
#include "ui/RowListModel.h"

namespace {

// Tests the main, symbol editor and about windows by triggering menu items and pressing widgets,
// then comparing what the lists, the status bar and the message boxes show. Before each test a new
// application object is built over a dialog script and a box recorder, both of which the test
// fills or reads directly. A test queues the file answers first, triggers the command, and then
// reads the results. Where the look or the buttons of a message box matter, the application is
// rebuilt with the real boxes, and a timer-driven watcher records and answers them from inside
// their modal loops. A further helper copies a model's rows only when its signals tell of a
// change.
class TRecordedBoxes : public TMessageBoxes {
public:
    QStringList Informed;
    QStringList Failed;
    // With -1 no message asks to skip, since the size of Informed is never negative.
    int SkipAfter = -1;               // the user skips the rest at this message (counted from 1)
    std::function<void()> WhileShown; // runs as each box of the reader would be up
    bool Inform(QWidget*, const QString& text) override {
        // The hook runs before the text is recorded, so code in it finds Informed still without
        // the message that is coming up.
        if (WhileShown)
            WhileShown();
        Informed << text;
        // False means "skip the rest". The size is taken after the append and covers Notify's
        // texts and earlier files too, so it is a running count over the whole test: with three
        // messages already recorded, SkipAfter = 4 skips at the first message of the next file.
        return Informed.size() != SkipAfter;
    }
    // A notice returns nothing, so it offers no way to skip. It shares Informed with Inform, which
    // keeps the order of the two kinds of message visible to a test.
    void Notify(QWidget*, const QString& text) override {
        if (WhileShown)
            WhileShown();
        Informed << text;
    }
    // Failures have a list of their own, so a test can require that there were none whatever else
    // was reported. WhileShown does not run here.
    void Fail(QWidget*, const QString& text) override { Failed << text; }
    QStringList Asked;
    // Yes unless a test sets it, so a question about a file's format is accepted by default.
    tAnswer Answer = tAnswer::Yes;
    tAnswer Ask(QWidget*, const QString& text) override {
        Asked << text;
        return Answer;
    }
};

// Joins both columns of each row as "first|second", in model order, for instance
// "0x80000440|ReadCounter" in the symbol list and "Mix|0x00001020" in the results. It asks the
// model directly, so it shows the present rows even if the model gave no signal; TToldRows is the
// helper that depends on the signals.
QStringList ListTexts(const QTreeView* view) {
    QStringList out;
    const QAbstractItemModel* m = view->model();
    for (int r = 0; r < m->rowCount(); ++r)
        out << m->index(r, 0).data().toString() + QLatin1Char('|') +
                   m->index(r, 1).data().toString();
    return out;
}

// The bytes are taken as UTF-8, which is how fromStdString reads them.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The rows of a list as its views last heard of them: a view learns of a change only from the
// model's signals.
class TToldRows : public QObject {
public:
    // The model must already exist; the first copy is taken here, and later ones only when one of
    // the connected signals arrives. A change that the model makes without a signal therefore
    // leaves Rows stale, and a comparison with ListTexts then shows the difference.
    explicit TToldRows(const QAbstractItemModel* model) : model_(model) {
        connect(model, &QAbstractItemModel::modelReset, this, &TToldRows::Take);
        connect(model, &QAbstractItemModel::layoutChanged, this, &TToldRows::Take);
        connect(model, &QAbstractItemModel::rowsInserted, this, &TToldRows::Take);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &TToldRows::Take);
        connect(model, &QAbstractItemModel::rowsMoved, this, &TToldRows::Take);
        connect(model, &QAbstractItemModel::dataChanged, this, &TToldRows::Take);
        Take();
    }
    QStringList Rows;

private:
    // Reads the whole list anew whatever the signal was, so no row arithmetic is needed for
    // inserts, moves or removals.
    void Take() {
        Rows.clear();
        for (int r = 0; r < model_->rowCount(); ++r)
            Rows << model_->index(r, 0).data().toString() + QLatin1Char('|') +
                        model_->index(r, 1).data().toString();
    }
    const QAbstractItemModel* model_;
};

// A real message box as it came up, answered at once.
struct tShownBox {
    QString Text; // as read: without the invisible marks where a long word may break
    bool Plain;   // the box and its label take the text as plain text
    // Captions as the buttons hold them, with the mnemonic mark: "&Yes", not "Yes". Entries of
    // Presses must be spelt the same way to match.
    QStringList Buttons;
    bool Whole;        // the label has all the room its text needs: no line runs off it
    bool WithinScreen; // the box is no wider than the screen
    QString Title;
    bool OverShownParent; // the window it belongs to is shown beneath it
};

// Watches for the real modal message boxes while a command runs; records each and presses the
// button captioned with the next of Presses, or OK. The press "Escape" is the Escape key, and
// "Close" closes the box as its title bar's button does.
class TBoxWatcher : public QObject {
public:
    // A modal box runs an event loop of its own, and this timer keeps firing in it, which is how a
    // box gets answered while the command that opened it has not yet returned. The watcher must
    // therefore exist before the command is triggered; without one, a real box would wait for a
    // user.
    TBoxWatcher() {
        connect(&timer_, &QTimer::timeout, this, &TBoxWatcher::Look);
        timer_.start(5);
    }
    QList<tShownBox> Shown;
    // One entry is used up by each box, in the order the boxes come up. Once the list is empty,
    // every further box gets OK.
    QStringList Presses;

private:
    void Look() {
        // The cast gives null when no modal window is up or when it is not a message box; the tick
        // is then ignored and the next one looks again.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // The object name that Qt gives to the text label inside a QMessageBox. The label is
        // needed because the box's own properties do not tell whether the text fits on the screen.
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        // The text is copied before the zero-width spaces (U+200B) are removed, as remove changes
        // the string in place. Plain compares the label with the unstripped text. Whole asks for
        // two things: the longest unbreakable piece fits the label's width, and the height needed
        // at that width fits its height.
        tShownBox shown{QString(box->text()).remove(QChar(0x200B)),
                        box->textFormat() == Qt::PlainText && label &&
                            label->textFormat() == Qt::PlainText && label->text() == box->text(),
                        {},
                        label && label->minimumSizeHint().width() <= label->width() &&
                            label->heightForWidth(label->width()) <= label->height(),
                        box->frameGeometry().width() <= box->screen()->availableGeometry().width(),
                        box->windowTitle(),
                        box->parentWidget() && box->parentWidget()->isVisible()};
        // Null when the box has no OK button, as a Yes/No question may not; the last branch below
        // then closes it.
        QAbstractButton* press = box->button(QMessageBox::Ok);
        // Collects all captions and at the same time looks for the wanted one. "Escape" and
        // "Close" are handled by name further down, before the button found here is considered.
        for (QAbstractButton* b : box->buttons()) {
            shown.Buttons << b->text();
            if (!Presses.isEmpty() && b->text() == Presses.first())
                press = b;
        }
        // Taken off the list even if no button had that caption, so a wrong entry affects one box
        // and does not shift the answers of the later ones.
        const QString how = Presses.isEmpty() ? QString() : Presses.takeFirst();
        Shown << shown;
        if (how == QLatin1String("Escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else if (how == QLatin1String("Close"))
            box->close();
        else if (press)
            press->click();
        else // no such button: the box is left as Escape leaves it, and the test sees it
            box->close();
    }
    QTimer timer_;
};

} // namespace

// The test fixture. Each private slot other than init and cleanup is one test; a slot whose name
// ends in _data supplies the rows for the test of the same name. Nothing carries over from one
// test to the next except the files in dir_, which lives as long as the fixture.
class TMainWindowTest : public QObject {
    Q_OBJECT

    TTempDir dir_;
    // Both helpers are held by pointer so that init can replace them and every test starts with no
    // queued answers and no recorded messages.
    std::unique_ptr<TScriptedFileDialogs> dialogs_;
    std::unique_ptr<TRecordedBoxes> boxes_;
    TQtMessageBoxes realBoxes_;
    // Declared after the dialogs and boxes it is built with, so it is destroyed before them when
    // the fixture goes.
    std::unique_ptr<TCallsiteApp> app_;

    // Goes through app_ on each call and so finds the present window even after app_ was replaced.
    // A widget pointer that a test took earlier does not survive such a replacement.
    TMainF& MainF() { return app_->MainF; }
    // Looks an action up by its object name, which must be spelt as the window spells it,
    // "SeachAll1" included. For an unknown name findChild gives null, and the callers use the
    // result without a check.
    QAction* Item(const char* name) {
        return MainF().findChild<QAction*>(QString::fromLatin1(name));
    }
    // Queues the answer for a file dialog, and so must come before the command that opens it.
    // std::nullopt stands for a cancelled dialog.
    void Choose(const std::optional<QString>& path) { dialogs_->Answers.push_back(path); }
    QString Panel(int i) { return MainF().StatusPanels[static_cast<std::size_t>(i)]->text(); }
    // The ten panels alternate between caption and value, so the odd indices 1, 3, 5, 7 and 9 give
    // file name, name, country, size and format. A window with no image shows "-" in all five.
    QStringList Status() {
        QStringList out;
        for (int i = 1; i < 10; i += 2)
            out << Panel(i);
        return out;
    }
    // The image comes first and the symbol file second: after an Open ROM that fails, the tests
    // expect the symbol table to be empty, and wherever they open another image they read the
    // symbol file again. The sample gives 8 symbols.
    void OpenSample() {
        Choose(Q(SampleDir() + "/sample.z64"));
        Item("OpenROM1")->trigger();
        Choose(Q(SampleDir() + "/sample.cod"));
        Item("OpenCOD1")->trigger();
    }
    // The windows again, with the real message boxes.
    void UseRealBoxes() {
        // Destroys the old windows before the new ones are built; assigning the new object alone
        // would have both sets alive for a while. The new windows start empty, so sample files
        // must be opened after this call.
        app_.reset();
        app_ = std::make_unique<TCallsiteApp>(*dialogs_, realBoxes_);
    }
    // Gives the one selected row as "first|second". Any other number of rows comes back as a text
    // such as "0 selected", which a test can compare with directly and which tells the count when
    // a comparison fails.
    QString SelectedText(const QTreeView* view) {
        const QModelIndexList selected = view->selectionModel()->selectedRows();
        if (selected.size() != 1)
            return QStringLiteral("%1 selected").arg(selected.size());
        const QModelIndex i = selected.constFirst();
        return i.data().toString() + QLatin1Char('|') + i.siblingAtColumn(1).data().toString();
    }
    // Selects the whole row through the selection model, replacing any earlier selection. Unlike a
    // mouse click it leaves the current index alone; tests that care about the current row click
    // instead. Rows count from 0 in table order, so 3 is Mix in the sample.
    void SelectSymbol(int row) {
        QTreeView* view = MainF().CODView;
        view->selectionModel()->select(view->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect |
                                           QItemSelectionModel::Rows);
    }

private slots:
    // Qt Test calls this before each test and again before each data row, so data rows do not see
    // each other's lists or messages. The helpers are replaced while no application object exists,
    // because cleanup has already removed it.
    void init() {
        dialogs_ = std::make_unique<TScriptedFileDialogs>();
        boxes_ = std::make_unique<TRecordedBoxes>();
        app_ = std::make_unique<TCallsiteApp>(*dialogs_, *boxes_);
    }
    // Runs after a failed test as well. The windows must go here, before the next init replaces
    // the dialogs and boxes that they were built with.
    void cleanup() { app_.reset(); }

    void startsWithTheMainWindowShownAndTheOthersHidden() {
        QCOMPARE(MainF().windowTitle(), QStringLiteral("Callsite 64"));
        QVERIFY(MainF().isVisible());
        QVERIFY(!app_->SymF.isVisible());
        QVERIFY(!app_->AboutF.isVisible());
        QCOMPARE(Status(), QStringList({"-", "-", "-", "-", "-"}));
        QCOMPARE(MainF().CODView->model()->rowCount(), 0);
        QCOMPARE(MainF().ROMView->model()->rowCount(), 0);
    }

    // Flattens the menu bar into one list of "object name=caption", each menu followed by its
    // items, so a single comparison covers names, captions, mnemonics and order. A separator is
    // written as "-".
    void menusHaveTheirCaptionsAndNoShortcuts() {
        QStringList seen;
        for (QAction* top : MainF().menuBar()->actions()) {
            seen << top->menu()->objectName() + QLatin1Char('=') + top->text();
            for (QAction* item : top->menu()->actions()) {
                seen << item->objectName() + QLatin1Char('=') +
                            (item->isSeparator() ? QStringLiteral("-") : item->text());
                QVERIFY(item->shortcut().isEmpty());
                QVERIFY(item->isEnabled());
            }
        }
        QCOMPARE(seen, QStringList({"File1=&File", "OpenROM1=Open &ROM", "OpenCOD1=Open &COD",
                                    "N2=-", "SaveCOD1=&Save COD", "N1=-", "Quit1=&Quit",
                                    "Symbols1=&Symbols", "SeachAll1=Search &All",
                                    "SearchSelected1=Search &Selected", "N3=-", "Add1=A&dd ...",
                                    "Delete1=&Delete ...", "Help1=&Help", "About1=&About"}));
    }

    void controlsHaveTheirPlacesAndPanels() {
        QCOMPARE(MainF().GroupBox1->geometry(), QRect(0, 0, 353, 417));
        QCOMPARE(MainF().GroupBox1->title(), QStringLiteral("Symbol File"));
        QCOMPARE(MainF().GroupBox2->geometry(), QRect(360, 0, 353, 417));
        QCOMPARE(MainF().GroupBox2->title(), QStringLiteral("ROM Image"));
        QCOMPARE(MainF().CODView->geometry(), QRect(8, 15, 337, 394));
        QCOMPARE(MainF().ROMView->geometry(), QRect(8, 15, 337, 394));
        QCOMPARE(MainF().CODView->columnWidth(0), 95);
        QVERIFY(MainF().CODView->columnWidth(1) <= 205);
        QCOMPARE(MainF().ROMView->columnWidth(0), 220);
        QCOMPARE(MainF().ROMView->columnWidth(1), 113);
        QCOMPARE(MainF().CODView->model()->headerData(0, Qt::Horizontal).toString(), "Offset");
        QCOMPARE(MainF().CODView->model()->headerData(1, Qt::Horizontal).toString(),
                 "Function Name");
        QCOMPARE(MainF().ROMView->model()->headerData(0, Qt::Horizontal).toString(),
                 "Function Call");
        QCOMPARE(MainF().ROMView->model()->headerData(1, Qt::Horizontal).toString(), "Offset");
        QCOMPARE(MainF().CODView->font().family(), QStringLiteral("Courier New"));
        QCOMPARE(MainF().CODView->font().pixelSize(), 13);
        QCOMPARE(MainF().statusBar()->height(), 19);
        QVERIFY(!MainF().statusBar()->isSizeGripEnabled());
        // Pixel widths in panel order. The first nine are exact and add up to 632; the tenth is
        // only a minimum, since that panel stretches.
        const int widths[] = {55, 90, 45, 150, 54, 50, 38, 100, 50, 50};
        const char* texts[] = {
            "Filename :", "-", "Name :", "-", "Country :", "-", "Size :", "-", "Format :", "-"};
        // For the last panel the right edge is mapped into the status bar's coordinates and must
        // touch the end of the contents. QRect::right() is the last pixel inside the rectangle,
        // hence the + 1. Captions, at the even indices, are right-aligned, and values are not.
        for (int i = 0; i < 10; ++i) {
            QLabel* panel = MainF().StatusPanels[static_cast<std::size_t>(i)];
            if (i < 9)
                QCOMPARE(panel->width(), widths[i]);
            else // the Format panel takes the rest of the bar
                QVERIFY2(panel->width() >= widths[i] &&
                             panel->mapTo(MainF().statusBar(), QPoint(panel->width(), 0)).x() ==
                                 MainF().statusBar()->contentsRect().right() + 1,
                         qPrintable(QString::number(panel->width())));
            QCOMPARE(panel->text(), QString::fromLatin1(texts[i]));
            QCOMPARE(bool(panel->alignment() & Qt::AlignRight), i % 2 == 0);
        }
        // Walks the focus chain past widgets that Tab skips, such as labels and containers, to
        // find where Tab really leads from the symbol list.
        QWidget* next = MainF().CODView->nextInFocusChain();
        while (next && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        QCOMPARE(next, MainF().ROMView);
    }

    void cancellingADialogChangesNothing_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("open-rom") << "OpenROM1"
                                  << "OpenROMDlg";
        QTest::newRow("open-cod") << "OpenCOD1"
                                  << "OpenCODDlg";
        QTest::newRow("save-cod") << "SaveCOD1"
                                  << "SaveCODDlg";
    }
    // Both lists and the status bar are filled first, so a command that empties something before
    // asking for the file would be seen here.
    void cancellingADialogChangesNothing() {
        QFETCH(QString, item);
        QFETCH(QString, dialog);
        OpenSample();
        Item("SeachAll1")->trigger();
        const QStringList cod = ListTexts(MainF().CODView), rom = ListTexts(MainF().ROMView),
                          status = Status();
        Choose(std::nullopt);
        Item(item.toLatin1().constData())->trigger();
        // Proves that the dialog was really asked for. Without this line, a command that did
        // nothing at all would pass the comparisons below.
        QCOMPARE(dialogs_->Asked.last(), dialog);
        QCOMPARE(ListTexts(MainF().CODView), cod);
        QCOMPARE(ListTexts(MainF().ROMView), rom);
        QCOMPARE(Status(), status);
        QVERIFY(boxes_->Failed.isEmpty());
    }

    // Every dialog is cancelled, which is enough to have its filter string recorded; no file is
    // needed.
    void dialogsHaveTheirFilters() {
        for (const char* item : {"OpenROM1", "OpenCOD1", "SaveCOD1"}) {
            Choose(std::nullopt);
            Item(item)->trigger();
        }
        QCOMPARE(
            dialogs_->Filters,
            QStringList({"Rom Images (*.v64,*.bin,*.rom)|*.v64;*.bin;*.rom|All Files (*.*)|*.*",
                         "Symbol Table (*.cod)|*.cod|All Files (*.*)|*.*",
                         "Symbol Table (*.cod)|*.cod|All Files (*.*)|*.*"}));
        // The filter string alternates description and patterns, separated by "|". For Qt each
        // letter of an extension becomes a pair of both cases, so "*.v64" turns into "*.[vV]64"
        // with its digits unchanged, and "*.*" becomes "*", which also matches names without a
        // dot.
        const QStringList qt = QtNameFilters(dialogs_->Filters[0]);
        QCOMPARE(qt, QStringList({"Rom Images (*.v64,*.bin,*.rom) (*.[vV]64 *.[bB][iI][nN] "
                                  "*.[rR][oO][mM])",
                                  "All Files (*.*) (*)"}));
    }

    // Rows 1 to 4 store the same image in four byte orders, so all but the Format panel must read
    // alike. Row 0 is an image whose byte order cannot be told: no name or country, the size with
    // the word "bytes", and still "N64" as the format.
    void statusBarAfterOpeningEachByteOrder_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<QStringList>("status");
        QTest::newRow("n64-order") << 1 << QStringList{"g.rom", "MY GAME", "J", "4096", "N64"};
        QTest::newRow("v64-order") << 2 << QStringList{"g.rom", "MY GAME", "J", "4096", "V64"};
        QTest::newRow("swaped-n64-order")
            << 3 << QStringList{"g.rom", "MY GAME", "J", "4096", "Swaped N64"};
        QTest::newRow("swaped-v64-order")
            << 4 << QStringList{"g.rom", "MY GAME", "J", "4096", "Swaped V64"};
        QTest::newRow("no-byte-order") << 0 << QStringList{"g.rom", "-", "-", "4096 bytes", "N64"};
    }
    void statusBarAfterOpeningEachByteOrder() {
        QFETCH(int, format);
        QFETCH(QStringList, status);
        auto image = MakeImage("MY GAME", 'J', 4096);
        // Changing the first byte is enough to leave the file without a recognised byte order; the
        // rest of the header stays as it was.
        if (format == 0)
            image[0] = 0x11;
        const auto stored = InFormat(image, static_cast<std::uint8_t>(format));
        Choose(Q(dir_.Write("g.rom", stored)));
        Item("OpenROM1")->trigger();
        QCOMPARE(Status(), status); // the name is shown up to its padding of zero bytes
        // Panel 5 is the country. It shows the letter, with the full name in its tooltip; an image
        // without a byte order has neither.
        QCOMPARE(MainF().StatusPanels[5]->toolTip(), format ? QStringLiteral("Japan") : QString());
    }

    // "Swaped N64" and "Swaped V64" are the longest texts of the Format panel.
    void theFormatPanelShowsEachFormatWhole() {
        const auto image = MakeImage("MY GAME", 'J', 4096);
        // All four images go through the same window one after another, so the panel has to fit
        // each new text after having shown another one. The check after the loop confirms that the
        // last format was really reached.
        for (std::uint8_t format = 1; format <= 4; ++format) {
            Choose(Q(dir_.Write("g.rom", InFormat(image, format))));
            Item("OpenROM1")->trigger();
            const QLabel* panel = MainF().StatusPanels[9];
            QVERIFY2(panel->sizeHint().width() <= panel->width(),
                     qPrintable(QStringLiteral("%1: %2 > %3")
                                    .arg(panel->text())
                                    .arg(panel->sizeHint().width())
                                    .arg(panel->width())));
            QVERIFY(panel->isVisible());
        }
        QCOMPARE(Panel(9), QStringLiteral("Swaped V64"));
    }

    void fileNamesShowAsTheFileSystemWritesThem() {
        const QString name = QString::fromUtf8("sp\u00E9cial \u30B2\u30FC\u30E0.z64");
        const QString path = Q(dir_.Path().string()) + QLatin1Char('/') + name;
        // The first attempt is made while the file does not exist, so that the failure message has
        // to show the path with its non-ASCII letters. The file is then written under the same
        // name, and the status bar has to show that name unchanged.
        Choose(path);
        Item("OpenROM1")->trigger();
        QCOMPARE(boxes_->Failed.size(), 1);
        QVERIFY2(boxes_->Failed[0].contains(path), qPrintable(boxes_->Failed[0]));
        dir_.Write(QFile::encodeName(name).toStdString(), MakeImage("X", 'E', 64));
        Choose(path);
        Item("OpenROM1")->trigger();
        QCOMPARE(Panel(1), name);
    }

    // The header holds one byte per katakana, and the panel shows each as its half-width Unicode
    // character, 0xFEC0 higher: 0xBC becomes U+FF7C and 0xDE becomes U+FF9E. The state keeps the
    // raw bytes; only the display is converted. The comparison stops after 5 characters because
    // the rest of the name is padding.
    void japaneseNamesShowTheirKatakana() {
        Choose(Q(dir_.Write("j.z64", MakeImage("\xBC\xDE\xAC\xCC\xDF", 'J', 64))));
        Item("OpenROM1")->trigger();
        QCOMPARE(Panel(3).left(5), QString::fromUtf8("\uFF7C\uFF9E\uFF6C\uFF8C\uFF9F"));
        QCOMPARE(MainF().State().RomInfo.Name.substr(0, 5), "\xBC\xDE\xAC\xCC\xDF");
    }

    // An empty line counts as invalid too, and so does an offset without "0x" or "$". The good
    // lines around them are still read. The byte 0xE9 in a name shows as U+00E9, and the table
    // puts $80000440 first although the file has it second.
    void invalidSymbolLinesAreReportedOneByOne() {
        Choose(
            Q(dir_.Write("t.cod", "0x80000450,WriteState\r\nbad one\r\n\r\n$80000440,Read\xE9\r\n"
                                  "80000400,NoPrefix\r\n")));
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Informed, QStringList({"Invalid Symbol : bad one", "Invalid Symbol : ",
                                                "Invalid Symbol : 80000400,NoPrefix"}));
        QCOMPARE(ListTexts(MainF().CODView),
                 QStringList({"$80000440|Read\u00E9", "0x80000450|WriteState"}));
    }

    void thousandsOfInvalidLinesCanBeSkipped() {
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += "bad line " + std::to_string(i) + "\r\n";
        text += "0x80000400,Boot\r\n";
        // The second message asks to skip, so 5000 - 2 = 4998 lines remain for the closing note.
        // The valid line after them must still reach the table: skipping silences the messages,
        // not the reading.
        boxes_->SkipAfter = 2;
        Choose(Q(dir_.Write("bad.cod", text)));
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Informed,
                 QStringList({"Invalid Symbol : bad line 0", "Invalid Symbol : bad line 1",
                              "4998 more invalid symbol lines were not shown."}));
        QCOMPARE(ListTexts(MainF().CODView), QStringList({"0x80000400|Boot"}));
        // The next file's messages are shown again.
        Choose(Q(dir_.Write("one.cod", "bad\r\n")));
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Informed.last(), QStringLiteral("Invalid Symbol : bad"));
    }

    // Runs nearly every command 200 times in one window and checks that the row counts repeat
    // exactly and that the heap stops growing.
    void everyCommandHundredsOfTimes() {
        const QString saved = Q(dir_.File("endurance.cod"));
        std::size_t afterWarmUp = 0;
        for (int round = 0; round < 200; ++round) {
            // The first 20 rounds are left out, so memory that is allocated once and then kept
            // does not count as growth. uordblks is the number of bytes in use on the malloc heap.
            if (round == 20)
                afterWarmUp = ::mallinfo2().uordblks;
            OpenSample();
            Item("SeachAll1")->trigger();
            SelectSymbol(3);
            Item("SearchSelected1")->trigger();
            Item("Add1")->trigger();
            app_->SymF.OffsetEd->setText(QStringLiteral("0x80000488"));
            app_->SymF.NameEd->setText(QStringLiteral("StepAgain"));
            app_->SymF.Button1->click();
            SelectSymbol(0);
            Item("Delete1")->trigger();
            Choose(saved);
            Item("SaveCOD1")->trigger();
            // Search All gives 14 rows and Search Selected on Mix 3 more. That the sum is 17 in
            // every round also shows that opening the files again empties the results.
            QCOMPARE(MainF().ROMView->model()->rowCount(), 17);
            // 8 symbols from the file, one added and one deleted.
            QCOMPARE(MainF().CODView->model()->rowCount(), 8);
        }
        QVERIFY(boxes_->Failed.isEmpty());
        QVERIFY(boxes_->Informed.isEmpty());
#if !defined(__SANITIZE_ADDRESS__)
        // 180 rounds lie between the two readings, so the limit of 256 KiB allows about 1456 bytes
        // a round. Memory kept in every round beyond that fails the test.
        QVERIFY(::mallinfo2().uordblks < afterWarmUp + 256 * 1024);
#else
        (void)afterWarmUp; // the sanitizer's allocator keeps freed memory aside
#endif
    }

    void searchAllFillsTheResultsInNameOrder() {
        OpenSample();
        QCOMPARE(MainF().CODView->model()->rowCount(), 8);
        Item("SeachAll1")->trigger();
        const QStringList rows = ListTexts(MainF().ROMView);
        QCOMPARE(rows.size(), 14);
        QCOMPARE(rows.first(), QStringLiteral("Loop|0x00001010"));
        QCOMPARE(rows.last(), QStringLiteral("WriteState|0x0000111C"));
        QStringList names;
        for (const QString& r : rows)
            names << r.section(QLatin1Char('|'), 0, 0);
        // A sorted copy that equals the original proves the name order without listing all 14
        // rows. Rows of the same name are checked separately below: they stay in offset order.
        QStringList sorted = names;
        std::stable_sort(sorted.begin(), sorted.end());
        QCOMPARE(names, sorted);
        QCOMPARE(rows.filter(QStringLiteral("ReadCounter|")),
                 QStringList({"ReadCounter|0x00001008", "ReadCounter|0x00001018",
                              "ReadCounter|0x00001090"}));
        // A symbol that nothing calls leaves no row at all, not an empty one.
        QVERIFY(rows.filter(QStringLiteral("Unused|")).isEmpty());
        // The tester checks the filled model for consistency as it is constructed, so nothing more
        // needs to be done with it here.
        QAbstractItemModelTester tester(MainF().ROMView->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    void searchSelectedSearchesTheSelectedRowAndKeepsTheSelection() {
        OpenSample();
        Item("SearchSelected1")->trigger(); // nothing selected
        QCOMPARE(MainF().ROMView->model()->rowCount(), 0);
        SelectSymbol(3); // the table is in offset order: 0x8000046C,Mix
        Item("SearchSelected1")->trigger();
        QCOMPARE(ListTexts(MainF().ROMView),
                 QStringList({"Mix|0x00001020", "Mix|0x00001098", "Mix|0x000010C8"}));
        // Results are added to the list, not replaced: the same search twice gives 3 + 3 = 6 rows.
        // The symbol must still be selected afterwards, or a repeated command would find nothing
        // to search for.
        Item("SearchSelected1")->trigger();
        QCOMPARE(MainF().ROMView->model()->rowCount(), 6);
        QCOMPARE(MainF().SelectedSymbolRow(), std::optional<std::size_t>(3));
    }

    // The results are a record of past searches, so deleting a symbol leaves them alone. With
    // nothing selected the command does nothing and shows no message.
    void deleteRemovesOnlyTheSelectedSymbolRow() {
        OpenSample();
        Item("SeachAll1")->trigger();
        const QStringList results = ListTexts(MainF().ROMView);
        Item("Delete1")->trigger(); // nothing selected
        QCOMPARE(MainF().CODView->model()->rowCount(), 8);
        SelectSymbol(1);
        Item("Delete1")->trigger();
        QCOMPARE(MainF().CODView->model()->rowCount(), 7);
        QVERIFY(!ListTexts(MainF().CODView).contains(QStringLiteral("0x80000440|ReadCounter")));
        QCOMPARE(ListTexts(MainF().ROMView), results);
        QVERIFY(boxes_->Informed.isEmpty() && boxes_->Failed.isEmpty());
    }

    void symbolEditorAddsRows() {
        Item("Add1")->trigger();
        TSymF& symF = app_->SymF;
        QVERIFY(symF.isVisible());
        QCOMPARE(symF.windowTitle(), QStringLiteral("Symbol Editor"));
        QVERIFY(symF.windowFlags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(symF.geometry(), QRect(458, 340, 177, 94));

        // 14 characters are typed and the field keeps the first 10, "0x" and eight digits. Typing
        // is used because setText does not go through the key handling.
        QTest::keyClicks(symF.OffsetEd, QStringLiteral("0x802460001234"));
        QCOMPARE(symF.OffsetEd->text(), QStringLiteral("0x80246000")); // the 11th is refused
        QTest::mouseClick(symF.Button1, Qt::LeftButton);               // no name yet
        QCOMPARE(MainF().CODView->model()->rowCount(), 0);
        QTest::keyClicks(symF.NameEd, QStringLiteral("InitGame"));
        QTest::mouseClick(symF.Button1, Qt::LeftButton);
        // The second click adds the same row again: duplicates are allowed, and the fields keep
        // their text after an Add.
        QTest::mouseClick(symF.Button1, Qt::LeftButton);
        QCOMPARE(ListTexts(MainF().CODView),
                 QStringList({"0x80246000|InitGame", "0x80246000|InitGame"}));
        // An empty offset is refused in the same silent way as an empty name, so the table stays
        // at 2 rows.
        symF.OffsetEd->clear();
        QTest::mouseClick(symF.Button1, Qt::LeftButton);
        QCOMPARE(MainF().CODView->model()->rowCount(), 2);

        QTest::mouseClick(symF.Button2, Qt::LeftButton);
        QVERIFY(!symF.isVisible());
        // The text is set while the editor is hidden. Opening it twice must then show the one
        // existing window, with the name typed earlier still in its field.
        symF.OffsetEd->setText(QStringLiteral("80246000"));
        Item("Add1")->trigger();
        Item("Add1")->trigger();
        QVERIFY(symF.isVisible());
        QCOMPARE(MainF().findChildren<TSymF*>().size(), 1);
        QCOMPARE(symF.NameEd->text(), QStringLiteral("InitGame"));
    }

    // The editor takes an offset without a prefix, and saving writes it as it is, but reading the
    // file back reports that line as invalid. So a row added by hand can be lost in a round trip,
    // and the user is told which one.
    void handAddedRowIsSavedAndReportedWhenReadBack() {
        Item("Add1")->trigger();
        app_->SymF.OffsetEd->setText(QStringLiteral("80246000"));
        app_->SymF.NameEd->setText(QStringLiteral("InitGame"));
        app_->SymF.Button1->click();
        app_->SymF.OffsetEd->setText(QStringLiteral("0x80000400"));
        app_->SymF.NameEd->setText(QStringLiteral("Boot"));
        app_->SymF.Button1->click();
        const QString path = Q(dir_.File("saved.cod"));
        Choose(path);
        Item("SaveCOD1")->trigger();
        // The rows are written in table order, not in the order they were added, and every line
        // ends in CR LF, the last one included.
        QCOMPARE(ReadFileBytes(dir_.File("saved.cod")), "0x80000400,Boot\r\n80246000,InitGame\r\n");
        Choose(path);
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Informed, QStringList({"Invalid Symbol : 80246000,InitGame"}));
        QCOMPARE(ListTexts(MainF().CODView), QStringList({"0x80000400|Boot"}));
    }

    void failuresBecomeOneMessageBoxAndTheWindowGoesOn() {
        OpenSample();
        const QString missing = Q(dir_.File("gone.z64"));
        Choose(missing);
        Item("OpenROM1")->trigger();
        QCOMPARE(boxes_->Failed,
                 QStringList({"Cannot open \"" + missing + "\": No such file or directory"}));
        // A failed Open ROM leaves nothing of the earlier image: the status values go back to "-"
        // and the symbols are gone with it.
        QCOMPARE(Status(), QStringList({"-", "-", "-", "-", "-"}));
        QCOMPARE(MainF().CODView->model()->rowCount(), 0);
        Item("SeachAll1")->trigger(); // nothing loaded: nothing happens
        QCOMPARE(boxes_->Failed.size(), 1);

        OpenSample();
        Item("Add1")->trigger();
        // The editor does not check the digits, so the bad offset is only noticed when a search
        // has to use it. Search All then reports it once and adds no rows, not even for the valid
        // symbols.
        app_->SymF.OffsetEd->setText(QStringLiteral("0xZZ"));
        app_->SymF.NameEd->setText(QStringLiteral("Bad"));
        app_->SymF.Button1->click();
        Item("SeachAll1")->trigger();
        QCOMPARE(boxes_->Failed.size(), 2);
        QVERIFY(boxes_->Failed[1].contains(QStringLiteral("0xZZ")));
        QCOMPARE(MainF().ROMView->model()->rowCount(), 0);
        SelectSymbol(1);
        // The bad row stops only a search that includes it; one valid symbol can still be searched
        // alone.
        Item("SearchSelected1")->trigger();
        QVERIFY(MainF().ROMView->model()->rowCount() > 0);
    }

    // An image that can no longer be opened: the search adds nothing, whatever an earlier search
    // found, and says why.
    void aFailedSearchAddsNothingOfAnEarlierOne() {
        OpenSample();
        SelectSymbol(3); // Mix
        Item("SearchSelected1")->trigger();
        QCOMPARE(MainF().ROMView->model()->rowCount(), 3);
        const std::string bytes = ReadFileBytes(SampleDir() + "/sample.z64");
        // A copy is used because the test has to delete the image after it was opened, and the
        // sample itself must stay.
        const QString copy = Q(dir_.Write("copy.z64", bytes));
        const QString reason = "Cannot open \"" + copy + "\": No such file or directory";
        Choose(copy);
        Item("OpenROM1")->trigger();
        Choose(Q(SampleDir() + "/sample.cod"));
        Item("OpenCOD1")->trigger();
        // The image is removed only after both files were opened. That the search now fails shows
        // that it opens the image file again and does not work from what Open ROM read.
        std::filesystem::remove(copy.toStdString());
        Item("SeachAll1")->trigger();
        QCOMPARE(boxes_->Failed, QStringList({reason}));
        // The three Mix rows found before are gone because the files were opened anew; they must
        // not come back through the failed search.
        QCOMPARE(ListTexts(MainF().ROMView), QStringList());

        // After a Search All, one symbol alone.
        dir_.Write("copy.z64", bytes);
        Choose(copy);
        Item("OpenROM1")->trigger();
        Choose(Q(SampleDir() + "/sample.cod"));
        Item("OpenCOD1")->trigger();
        Item("SeachAll1")->trigger();
        const QStringList found = ListTexts(MainF().ROMView);
        QCOMPARE(found.size(), 14);
        std::filesystem::remove(copy.toStdString());
        SelectSymbol(0); // GameMain
        Item("SearchSelected1")->trigger();
        QCOMPARE(boxes_->Failed, QStringList({reason, reason}));
        QCOMPARE(ListTexts(MainF().ROMView), found);
    }

    // Delete takes the selection with its row: no neighbour is chosen for the user.
    void deleteLeavesNoRowSelected() {
        OpenSample();
        Item("SeachAll1")->trigger();
        const QStringList results = ListTexts(MainF().ROMView);
        QTreeView* view = MainF().CODView;
        // Clicks the middle of the row's second cell, as a user would. This sets the current index
        // as well as the selection, and Delete has to clear both.
        const auto click = [&](int row) {
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              view->visualRect(view->model()->index(row, 1)).center());
        };
        click(3);
        QCOMPARE(SelectedText(view), QStringLiteral("0x8000046C|Mix"));
        Item("Delete1")->trigger();
        QCOMPARE(SelectedText(view), QStringLiteral("0 selected"));
        QVERIFY(!view->currentIndex().isValid());
        // With no row chosen, both commands must do nothing. If a neighbour had been selected,
        // this second Delete would take it, and the list compared below would be one row shorter.
        Item("Delete1")->trigger();
        Item("SearchSelected1")->trigger();
        QCOMPARE(ListTexts(view),
                 QStringList({"0x80000400|GameMain", "0x80000440|ReadCounter",
                              "0x80000450|WriteState", "0x80000488|Step", "0x800004D0|TailStep",
                              "0x800004D8|Unused", "0x800004E4|Loop"}));
        QCOMPARE(ListTexts(MainF().ROMView), results);
        // Chosen again, the next row goes too.
        click(3);
        Item("Delete1")->trigger();
        QCOMPARE(view->model()->rowCount(), 6);
        QVERIFY(!ListTexts(view).contains(QStringLiteral("0x80000488|Step")));
        QCOMPARE(SelectedText(view), QStringLiteral("0 selected"));
        QVERIFY(boxes_->Failed.isEmpty());
    }

    void aFailedOpenCodEmptiesBothLists_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "gone.sym"
                                 << "No such file or directory";
        QTest::newRow("directory") << "folder.sym"
                                   << "not a regular file (it is a directory)";
    }
    void aFailedOpenCodEmptiesBothLists() {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // Made for both data rows, though only "directory" opens it. The name ends in .sym so that
        // the test also shows that no format question is asked about a path that cannot be read.
        std::filesystem::create_directory(dir_.File("folder.sym"));
        OpenSample();
        Item("SeachAll1")->trigger();
        QVERIFY(MainF().ROMView->model()->rowCount() > 0);
        const QString path = Q(dir_.File(name.toStdString()));
        Choose(path);
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Failed.size(), 1);
        // Only the start, the path and the reason are fixed; the wording between them may differ
        // for the two kinds of failure.
        QVERIFY2(boxes_->Failed[0].startsWith("Cannot ") && boxes_->Failed[0].contains(path) &&
                     boxes_->Failed[0].endsWith(reason),
                 qPrintable(boxes_->Failed[0]));
        QVERIFY(boxes_->Asked.isEmpty());
        QCOMPARE(ListTexts(MainF().CODView), QStringList());
        QCOMPARE(ListTexts(MainF().ROMView), QStringList());
        // The image stays loaded.
        QCOMPARE(Panel(1), QStringLiteral("sample.z64"));
    }

    // Escape, or closing the question, answers neither Yes nor No: nothing is read.
    void theFormatQuestionLeftUnansweredChangesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("escape") << "Escape";
        QTest::newRow("close") << "Close";
        QTest::newRow("cancel") << "Cancel";
    }
    // The lists are filled first, because leaving the question open must keep them. That differs
    // from a failed open, which empties both.
    void theFormatQuestionLeftUnansweredChangesNothing() {
        QFETCH(QString, how);
        UseRealBoxes();
        OpenSample();
        Item("SeachAll1")->trigger();
        const QStringList cod = ListTexts(MainF().CODView), rom = ListTexts(MainF().ROMView);
        TBoxWatcher watcher;
        watcher.Presses = {how};
        Choose(Q(SampleDir() + "/sample.sym"));
        Item("OpenCOD1")->trigger();
        QCOMPARE(watcher.Shown.size(), 1);
        QCOMPARE(watcher.Shown[0].Text,
                 QStringLiteral("sample.sym looks like a Project64 symbol file. Read its "
                                "function rows?"));
        QCOMPARE(ListTexts(MainF().CODView), cod);
        QCOMPARE(ListTexts(MainF().ROMView), rom);
        // Yes and No still read it.
        for (const char* answer : {"&Yes", "&No"}) {
            watcher.Presses = {QString::fromLatin1(answer)};
            Choose(Q(SampleDir() + "/sample.sym"));
            Item("OpenCOD1")->trigger();
            QVERIFY(ListTexts(MainF().ROMView).isEmpty());
            QCOMPARE(ListTexts(MainF().CODView) == cod, answer[1] == 'Y');
            watcher.Shown.clear();
        }
    }

    // A list gaining the focus makes no row current by itself: the current row's focus frame
    // would look like a selection that Search Selected and Delete do not see.
    void noRowLooksSelectedAfterOpenCod() {
        QWidget other; // another window takes the focus and gives it back, as a box does
        other.resize(100, 100);
        // Waits for each window to become active before going on. Without the waits the focus
        // could still be on its way when the next check reads it.
        const auto leaveAndComeBack = [&] {
            other.show();
            other.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&other));
            MainF().activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&MainF()));
        };
        QTreeView* view = MainF().CODView;
        MainF().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&MainF()));
        // The focus is set while the list is still empty, so the rows arrive in a list that
        // already has it.
        view->setFocus();
        OpenSample();
        Item("SeachAll1")->trigger();
        leaveAndComeBack();
        QCOMPARE(QApplication::focusWidget(), view);
        QVERIFY(!view->currentIndex().isValid());
        // Tab to the results.
        QTest::keyClick(view, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), MainF().ROMView);
        QVERIFY(!MainF().ROMView->currentIndex().isValid());
        // After a Delete.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualRect(view->model()->index(0, 0)).center());
        Item("Delete1")->trigger();
        leaveAndComeBack();
        QCOMPARE(QApplication::focusWidget(), view);
        QVERIFY(!view->currentIndex().isValid());
        QCOMPARE(SelectedText(view), QStringLiteral("0 selected"));
        // The keys still reach the rows: Down chooses the first.
        QTest::keyClick(view, Qt::Key_Down);
        QCOMPARE(SelectedText(view), QStringLiteral("0x80000440|ReadCounter"));
    }

    void editingAResultCaptionSortsTheListAgain() {
        OpenSample();
        Item("SeachAll1")->trigger();
        QTreeView* view = MainF().ROMView;
        QAbstractItemModelTester tester(view->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Only the caption of a result can be edited. Its offset cannot even be selected, and
        // symbols are not editable in the list.
        QVERIFY(view->model()->flags(view->model()->index(0, 0)) & Qt::ItemIsEditable);
        QVERIFY(!(view->model()->flags(view->model()->index(0, 1)) & Qt::ItemIsSelectable));
        QVERIFY(!(MainF().CODView->model()->flags(MainF().CODView->model()->index(0, 0)) &
                  Qt::ItemIsEditable));
        // The row was the first, "Loop"; its new caption sorts behind WriteState, so it must end
        // up last with its offset unchanged.
        QVERIFY(view->model()->setData(view->model()->index(0, 0), QStringLiteral("zzz")));
        QCOMPARE(ListTexts(view).last(), QStringLiteral("zzz|0x00001010"));
    }

    void selectionStaysOnItsRowThroughOneRowChanges() {
        OpenSample();
        QAbstractItemModelTester tester(MainF().CODView->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        SelectSymbol(3); // 0x8000046C,Mix
        Item("Add1")->trigger();
        app_->SymF.OffsetEd->setText(QStringLiteral("0x90000000"));
        app_->SymF.NameEd->setText(QStringLiteral("Late"));
        app_->SymF.Button1->click();
        QCOMPARE(SelectedText(MainF().CODView), QStringLiteral("0x8000046C|Mix"));
        Item("SearchSelected1")->trigger();
        QCOMPARE(ListTexts(MainF().ROMView),
                 QStringList({"Mix|0x00001020", "Mix|0x00001098", "Mix|0x000010C8"}));

        // A row added before it moves the selection down with it.
        app_->SymF.OffsetEd->setText(QStringLiteral("$1"));
        app_->SymF.NameEd->setText(QStringLiteral("First"));
        app_->SymF.Button1->click();
        QCOMPARE(ListTexts(MainF().CODView).first(), QStringLiteral("$1|First"));
        QCOMPARE(MainF().SelectedSymbolRow(), std::optional<std::size_t>(4));
        QCOMPARE(SelectedText(MainF().CODView), QStringLiteral("0x8000046C|Mix"));

        // Another row removed before it moves it up.
        MainF().State().DeleteSymbol(0);
        QCOMPARE(MainF().SelectedSymbolRow(), std::optional<std::size_t>(3));
        QCOMPARE(SelectedText(MainF().CODView), QStringLiteral("0x8000046C|Mix"));

        // Delete takes the selected row, and with it the selection.
        Item("Delete1")->trigger();
        QVERIFY(!ListTexts(MainF().CODView).contains(QStringLiteral("0x8000046C|Mix")));
        QCOMPARE(MainF().SelectedSymbolRow(), std::nullopt);
        Item("Delete1")->trigger();
        // 8 symbols, two added, one removed through the state and one through Delete make 8 again;
        // the second Delete had no selection to act on.
        QCOMPARE(MainF().CODView->model()->rowCount(), 8);
        QCOMPARE(MainF().ROMView->model()->rowCount(), 3);
    }

    void selectedResultStaysSelectedThroughASearch() {
        OpenSample();
        Item("SeachAll1")->trigger();
        QTreeView* view = MainF().ROMView;
        // The row is looked up by its text, and the check guards against -1, which indexOf gives
        // when nothing matches.
        const int second = static_cast<int>(ListTexts(view).indexOf("Mix|0x00001098"));
        QVERIFY(second > 0);
        view->setCurrentIndex(view->model()->index(second, 0));
        Item("SeachAll1")->trigger();
        // Each search adds its 14 rows to the list, so the second one doubles it.
        QCOMPARE(view->model()->rowCount(), 28);
        // The row it was, not the copy that the second search added after it.
        const int first = static_cast<int>(ListTexts(view).indexOf("Mix|0x00001020"));
        const QModelIndexList selected = view->selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        // New rows go behind the older ones of the same name: Mix now has three old rows and then
        // three new ones. The chosen row was the second of the old, so it stays at first + 1,
        // while its twin stands at first + 4.
        QCOMPARE(selected.constFirst().row(), first + 1);
        QCOMPARE(view->currentIndex().row(), first + 1);
        QCOMPARE(ListTexts(view).mid(first, 6),
                 QStringList({"Mix|0x00001020", "Mix|0x00001098", "Mix|0x000010C8",
                              "Mix|0x00001020", "Mix|0x00001098", "Mix|0x000010C8"}));
        // A search that finds nothing keeps it too.
        SelectSymbol(7); // Unused
        Item("SearchSelected1")->trigger();
        QCOMPARE(SelectedText(view), QStringLiteral("Mix|0x00001098"));
    }

    void renamingAResultMovesItsRowAndTheSelection() {
        OpenSample();
        Item("SeachAll1")->trigger();
        QTreeView* view = MainF().ROMView;
        QAbstractItemModelTester tester(view->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        view->setCurrentIndex(view->model()->index(0, 0));
        // "Mz" sorts behind the three Mix rows and before ReadCounter, so the row moves from 0 to
        // 3, taking the selection and the current index along.
        QVERIFY(view->model()->setData(view->model()->index(0, 0), QStringLiteral("Mz")));
        const QStringList rows = ListTexts(view);
        QCOMPARE(SelectedText(view), QStringLiteral("Mz|0x00001010"));
        QCOMPARE(view->currentIndex().row(), rows.indexOf("Mz|0x00001010"));
        QCOMPARE(rows.at(rows.indexOf("Mz|0x00001010") - 1), QStringLiteral("Mix|0x000010C8"));
        // A new caption that keeps the row where it is.
        QVERIFY(view->model()->setData(view->currentIndex(), QStringLiteral("My")));
        QCOMPARE(ListTexts(view).indexOf("My|0x00001010"), rows.indexOf("Mz|0x00001010"));
        QCOMPARE(SelectedText(view), QStringLiteral("My|0x00001010"));
        QVERIFY(boxes_->Failed.isEmpty());
    }

    void listsShowTheRowsReadSoFarWhileABoxIsUp() {
        OpenSample();
        Item("SeachAll1")->trigger();
        // The two copies follow the models' signals. If the reader changed the table but told the
        // views only at the end, the texts collected below would lack rows that had already been
        // read.
        TToldRows cod(MainF().CODView->model()), rom(MainF().ROMView->model());
        QStringList seen;
        boxes_->WhileShown = [&] {
            seen << cod.Rows.join(' ') + QLatin1Char('/') + rom.Rows.join(' ');
        };
        Choose(Q(dir_.Write("t.cod", "bad first\r\n0x80000450,WriteState\r\n$80000440,Read\r\n"
                                     "bad second\r\n0x80000400,Boot\r\nbad third\r\n")));
        Item("OpenCOD1")->trigger();
        // The first box comes up with both lists already emptied. The second sees the two rows
        // read before it, already in table order, and the third sees all three.
        QCOMPARE(seen, QStringList({"/", "$80000440|Read 0x80000450|WriteState/",
                                    "$80000440|Read 0x80000400|Boot 0x80000450|WriteState/"}));
        QCOMPARE(cod.Rows, ListTexts(MainF().CODView));
        QCOMPARE(cod.Rows.size(), 3);
        // The closing note after skipping the rest sees the whole table too.
        boxes_->SkipAfter = 4; // the first box of the next file
        seen.clear();
        Choose(Q(dir_.Write("u.cod", "bad\r\n0x80000450,WriteState\r\nbad\r\n")));
        Item("OpenCOD1")->trigger();
        QCOMPARE(
            boxes_->Informed.mid(3),
            QStringList({"Invalid Symbol : bad", "1 more invalid symbol lines were not shown."}));
        QCOMPARE(seen, QStringList({"/", "0x80000450|WriteState/"}));
    }

    void messageBoxesShowTheirTextAsPlainText() {
        UseRealBoxes();
        TBoxWatcher watcher;
        // Both lines are invalid, the second for its missing prefix. As rich text, the tags would
        // vanish and "&amp;" would shrink to "&", so the exact comparisons below would not hold.
        Choose(Q(dir_.Write("rich.cod", "ab<b>Bold</b> &amp; more\r\n80246000,List<p>x\r\n")));
        Item("OpenCOD1")->trigger();
        // The slash in the closing tag makes this a path into a directory that does not exist, so
        // the open fails and the message has to show the tags as they stand.
        const QString missing = Q(dir_.File("a<b>x</b>.z64"));
        Choose(missing);
        Item("OpenROM1")->trigger();
        QCOMPARE(watcher.Shown.size(), 3);
        QCOMPARE(watcher.Shown[0].Text,
                 QStringLiteral("Invalid Symbol : ab<b>Bold</b> &amp; more"));
        QCOMPARE(watcher.Shown[1].Text, QStringLiteral("Invalid Symbol : 80246000,List<p>x"));
        QVERIFY(watcher.Shown[2].Text.contains(missing));
        for (const tShownBox& box : watcher.Shown)
            QVERIFY2(box.Plain, qPrintable(box.Text));
    }

    // `callsite64 game.z64`, as a file manager's "Open with" runs it: the shown window opens the
    // image as Open ROM does with the file chosen in its dialog, and asks for nothing.
    void anImageOnTheCommandLineIsOpenedAsOpenRomOpensIt() {
        const std::string image = SampleDir() + "/sample.z64";
        Choose(Q(image));
        Item("OpenROM1")->trigger();
        const QStringList byDialog = Status();
        const QString tip = MainF().StatusPanels[3]->toolTip();
        QCOMPARE(byDialog.first(), QStringLiteral("sample.z64"));

        app_.reset();
        // Clears what the first Open ROM recorded, so the empty list checked below speaks for the
        // start with an argument alone.
        dialogs_->Asked.clear();
        app_ = std::make_unique<TCallsiteApp>(*dialogs_, *boxes_, std::vector<std::string>{image});
        QVERIFY(MainF().isVisible());
        QCOMPARE(Status(), byDialog);
        QCOMPARE(MainF().StatusPanels[3]->toolTip(), tip);
        QVERIFY(dialogs_->Asked.isEmpty());
        QVERIFY(boxes_->Failed.isEmpty());
        // The window goes on as after Open ROM: the symbol file is read and searched.
        Choose(Q(SampleDir() + "/sample.cod"));
        Item("OpenCOD1")->trigger();
        Item("SeachAll1")->trigger();
        QVERIFY(MainF().ROMView->model()->rowCount() > 0);
    }

    void anImageOnTheCommandLineThatCannotBeOpenedIsTheUsualFailure() {
        const QString missing = Q(dir_.File("gone.z64"));
        // The image is opened while the application object is being built, so the failure is
        // already recorded when make_unique returns.
        app_.reset();
        app_ = std::make_unique<TCallsiteApp>(*dialogs_, *boxes_,
                                              std::vector<std::string>{missing.toStdString()});
        QCOMPARE(boxes_->Failed,
                 QStringList({"Cannot open \"" + missing + "\": No such file or directory"}));
        QCOMPARE(Status(), QStringList({"-", "-", "-", "-", "-"}));

        // The real box: over the shown window, captioned with the application's title.
        app_.reset();
        // Must be created before the application: the box comes up inside the constructor, which
        // would otherwise wait for someone to press OK.
        TBoxWatcher watcher;
        app_ = std::make_unique<TCallsiteApp>(*dialogs_, realBoxes_,
                                              std::vector<std::string>{missing.toStdString()});
        QCOMPARE(watcher.Shown.size(), 1);
        QCOMPARE(watcher.Shown[0].Text, boxes_->Failed[0]);
        QCOMPARE(watcher.Shown[0].Title, QStringLiteral("Callsite 64"));
        QCOMPARE(watcher.Shown[0].Buttons, QStringList({"OK"}));
        QVERIFY(watcher.Shown[0].OverShownParent);
        QVERIFY(MainF().isVisible());
    }

    // Only one argument is an image to open: with none or several the window starts empty.
    void otherCountsOfArgumentsOpenNothing() {
        const std::string image = SampleDir() + "/sample.z64";
        for (const auto& arguments :
             {std::vector<std::string>{}, std::vector<std::string>{image, image}}) {
            // The previous windows go first in each round, so the status read below belongs to the
            // application built with these arguments.
            app_.reset();
            app_ = std::make_unique<TCallsiteApp>(*dialogs_, *boxes_, arguments);
            QCOMPARE(Status(), QStringList({"-", "-", "-", "-", "-"}));
            QVERIFY(boxes_->Failed.isEmpty());
        }
    }

    void skippingTheRestEndsWithANoteThatCannotBeSkipped() {
        UseRealBoxes();
        TBoxWatcher watcher;
        // Only one press is given. The first box uses it, and the closing note falls back to OK.
        // Of the 3 bad lines one was shown, which leaves 2 for the note.
        watcher.Presses = {QStringLiteral("Skip the Rest")};
        Choose(Q(dir_.Write("bad.cod", "bad 1\r\nbad 2\r\nbad 3\r\n")));
        Item("OpenCOD1")->trigger();
        QCOMPARE(watcher.Shown.size(), 2);
        // The two counts tell the boxes apart: a message can be skipped and so has a second
        // button, while the note has just the one.
        QCOMPARE(watcher.Shown[0].Buttons.size(), 2);
        QVERIFY(watcher.Shown[0].Buttons.contains(QStringLiteral("Skip the Rest")));
        QCOMPARE(watcher.Shown[1].Text,
                 QStringLiteral("2 more invalid symbol lines were not shown."));
        QCOMPARE(watcher.Shown[1].Buttons.size(), 1);
        QVERIFY(watcher.Shown[1].Plain);
    }

    void aLongInvalidLineShowsInABoundedBoxAtOnce() {
        UseRealBoxes();
        TBoxWatcher watcher;
        // The line has 67,108,865 characters, of which the box shows the first 500: "L" and 499
        // times "y". The remaining 67,108,365 appear only as a number.
        const std::string line = "L" + std::string(64u << 20, 'y'); // 64 MiB and a byte
        Choose(Q(dir_.Write("long.cod", line + "\r\n0x80000400,Boot\r\n")));
        QElapsedTimer clock;
        clock.start();
        Item("OpenCOD1")->trigger();
        // The limit covers the reading, the shortening and the layout of the box. Laying out the
        // whole line would take far longer than this.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(watcher.Shown.size(), 1);
        QCOMPARE(watcher.Shown[0].Text,
                 QStringLiteral("Invalid Symbol : L") + QString(499, QLatin1Char('y')) +
                     QStringLiteral("... (%1 more characters)").arg((64u << 20) + 1 - 500));
        QCOMPARE(MainF().CODView->model()->rowCount(), 1);
    }

    // A long word breaks anywhere inside the box: every character kept and the note show.
    void aLongLineWithoutSpacesWrapsInsideItsBox() {
        UseRealBoxes();
        TBoxWatcher watcher;
        // 1001 characters without a space: 500 are shown and 501 counted.
        const std::string line = "L" + std::string(1000, 'y');
        Choose(Q(dir_.Write("long.cod", line + "\r\n")));
        Item("OpenCOD1")->trigger();
        // A path is not shortened as an invalid line is: all 204 characters of the file name have
        // to appear, wrapped inside the box.
        const QString missing = Q(dir_.File(std::string(200, 'm') + ".z64"));
        Choose(missing);
        Item("OpenROM1")->trigger();
        QCOMPARE(watcher.Shown.size(), 2);
        QCOMPARE(watcher.Shown[0].Text, QStringLiteral("Invalid Symbol : L") +
                                            QString(499, QLatin1Char('y')) +
                                            QStringLiteral("... (501 more characters)"));
        QVERIFY(watcher.Shown[1].Text.contains(missing));
        for (const tShownBox& box : watcher.Shown) {
            QVERIFY2(box.Whole, qPrintable(box.Text));
            QVERIFY2(box.WithinScreen, qPrintable(box.Text));
            QVERIFY(box.Plain);
        }
    }

    void failureMessagesShowControlBytesEscaped() {
        OpenSample();
        Item("Add1")->trigger();
        // The length has to be given, as a conversion without it would stop at the zero byte and
        // yield "0x8". The message shows that byte as the four characters \x00, so the text around
        // it stays readable.
        app_->SymF.OffsetEd->setText(QString::fromLatin1("0x8\0ZZ", 6));
        app_->SymF.NameEd->setText(QStringLiteral("Zero"));
        app_->SymF.Button1->click();
        Item("SeachAll1")->trigger();
        QCOMPARE(boxes_->Failed.size(), 1);
        QVERIFY2(boxes_->Failed[0].contains(QStringLiteral("offset text \"0x8\\x00ZZ\"")),
                 qPrintable(boxes_->Failed[0]));
    }

    // One file for each format that is recognised, with the words the question uses for it. The
    // article is part of the data, as nm takes "an".
    void otherSymbolFormatsAreReadWhenTheUserSaysSo_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        QTest::newRow("project64") << "sample.sym"
                                   << "a Project64";
        QTest::newRow("splat") << "symbol_addrs.txt"
                               << "a splat";
        QTest::newRow("nm") << "sample.nm"
                            << "an nm";
        QTest::newRow("ld-map") << "sample.map"
                                << "a GNU ld map";
    }
    void otherSymbolFormatsAreReadWhenTheUserSaysSo() {
        QFETCH(QString, file);
        QFETCH(QString, title);
        OpenSample();
        const QStringList cod = ListTexts(MainF().CODView);
        Item("SeachAll1")->trigger();
        const QStringList results = ListTexts(MainF().ROMView);

        // Yes: the function rows, in the table emptied first.
        Choose(Q(SampleDir() + "/") + file);
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Asked, QStringList({file + " looks like " + title +
                                             " symbol file. Read its function rows?"}));
        // The same 8 rows as sample.cod gives, whatever the format, so the search that follows
        // must find the same calls.
        QCOMPARE(ListTexts(MainF().CODView), cod);
        QCOMPARE(ListTexts(MainF().ROMView), QStringList());
        Item("SeachAll1")->trigger();
        QCOMPARE(ListTexts(MainF().ROMView), results);
        QVERIFY(boxes_->Informed.isEmpty());

        // No: read as a .cod file, as always.
        boxes_->Answer = tAnswer::No;
        Choose(Q(SampleDir() + "/") + file);
        Item("OpenCOD1")->trigger();
        QCOMPARE(boxes_->Asked.size(), 2);
        QVERIFY(ListTexts(MainF().CODView) != cod);
    }

    void aCodFileIsReadWithoutAQuestion() {
        OpenSample();
        QVERIFY(boxes_->Asked.isEmpty());
        QCOMPARE(MainF().CODView->model()->rowCount(), 8);
    }

    void theNamePanelShowsTheHeaderFactsAsItsTooltip() {
        OpenSample();
        const QString tip = MainF().StatusPanels[3]->toolTip();
        QVERIFY2(tip.contains(QStringLiteral("Entry point : 0x80000400")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("Load address : 0x80000400")), qPrintable(tip));
        QVERIFY2(tip.contains(QStringLiteral("CIC : unknown")), qPrintable(tip));
        // Five line breaks make six lines of facts.
        QCOMPARE(tip.count(QLatin1Char('\n')), 5);
    }

    void resultRowsShowWhereTheCallSitsAsTheirTooltip() {
        OpenSample();
        Item("SeachAll1")->trigger();
        const QAbstractItemModel* m = MainF().ROMView->model();
        const auto tip = [&](int row) { return m->index(row, 0).data(Qt::ToolTipRole).toString(); };
        QCOMPARE(m->index(0, 1).data().toString(), QStringLiteral("0x00001010"));
        // The image is loaded at 0x80000400 from file offset 0x1000, so the call at 0x1010 sits at
        // 0x80000410. GameMain starts at 0x80000400, which gives +0x10.
        QCOMPARE(tip(0), QStringLiteral("JAL at 0x80000410 in GameMain+0x10"));
        QCOMPARE(m->index(3, 1).data().toString(), QStringLiteral("0x000010C8"));
        QCOMPARE(tip(3), QStringLiteral("J at 0x800004C8 in Step+0x40"));
        // The caller follows the table: without Step, the call lies in the function before it.
        SelectSymbol(4);
        QCOMPARE(SelectedText(MainF().CODView), QStringLiteral("0x80000488|Step"));
        Item("Delete1")->trigger();
        // Worked out from the present table without a new search. The nearest symbol at or before
        // 0x800004C8 is now Mix at 0x8000046C, and the difference is 0x5C.
        QCOMPARE(tip(3), QStringLiteral("J at 0x800004C8 in Mix+0x5C"));

        // A file without a byte order has no segment: only the kind is known.
        std::vector<std::uint8_t> raw(0x100, 0x11);
        PutWord(raw, 0x40, MakeCallWord(OpcodeJAL, 0x80000400));
        Choose(Q(dir_.Write("raw.bin", raw)));
        Item("OpenROM1")->trigger();
        Choose(Q(SampleDir() + "/sample.cod"));
        Item("OpenCOD1")->trigger();
        Item("SeachAll1")->trigger();
        QCOMPARE(m->rowCount(), 1);
        QCOMPARE(tip(0), QStringLiteral("JAL"));
    }

    void aboutRuleIsBlack() {
        Item("About1")->trigger();
        const QImage shot = app_->AboutF.grab().toImage();
        // The rule covers x 16 to 272 and y 72 to 74. The points are its top left corner, its
        // middle and its bottom right corner; the pixel at y = 75 lies just below it and must have
        // another colour.
        for (const QPoint p : {QPoint(16, 72), QPoint(150, 73), QPoint(272, 74)})
            QCOMPARE(shot.pixelColor(p), QColor(Qt::black));
        QVERIFY(shot.pixelColor(150, 75) != QColor(Qt::black));
    }

    void copyPutsTheSelectedRowOnTheClipboard() {
        OpenSample();
        SelectSymbol(0);
        MainF().activateWindow();
        // The key press has to reach the list, so the window must be active and the list must have
        // the focus first. The two columns are copied with a tab between them.
        QVERIFY(QTest::qWaitForWindowActive(&MainF()));
        MainF().CODView->setFocus();
        QTest::keySequence(MainF().CODView, QKeySequence::Copy);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("0x80000400\tGameMain"));
    }

    void aboutWindowShowsAndHidesOnAClick() {
        Item("About1")->trigger();
        TAboutF& about = app_->AboutF;
        QVERIFY(about.isVisible());
        QVERIFY(about.windowFlags() & Qt::FramelessWindowHint);
        QCOMPARE(about.size(), QSize(293, 192));
        // The picture is one pixel larger than the window in both directions, so it covers it to
        // the edges.
        QCOMPARE(about.Image1->Image().size(), QSize(294, 193));
        QCOMPARE(about.Image1->Image().format(), QImage::Format_Indexed8);
        QVERIFY(about.Image1->Image().colorCount() <= 256);
        QCOMPARE(about.Shape1->geometry(), QRect(16, 72, 257, 3));
        QVERIFY(about.Label6->text().startsWith(QStringLiteral("Visit our web site at ")));
        // Clicked on the picture and not on a button: the window has no frame and therefore no
        // title bar to close it by.
        QTest::mouseClick(about.Image1, Qt::LeftButton, {}, QPoint(50, 170));
        QVERIFY(!about.isVisible());
    }

    void quitEndsTheApplicationWithTheOtherWindowsOpen() {
        Item("Add1")->trigger();
        Item("About1")->trigger();
        // A zero timer fires only once exec below is running its event loop. Triggered directly,
        // Quit would come before there was a loop to end.
        QTimer::singleShot(0, this, [this] { Item("Quit1")->trigger(); });
        QTimer failsafe;
        failsafe.setSingleShot(true);
        bool timedOut = false;
        // If Quit does not end the loop, this does after 10 seconds, with code 1, so the test
        // fails and does not hang.
        connect(&failsafe, &QTimer::timeout, this, [&] {
            timedOut = true;
            QApplication::exit(1);
        });
        failsafe.start(10000);
        QCOMPARE(QApplication::exec(), 0);
        QVERIFY(!timedOut);
    }
};

// Supplies main with the application object that the windows need and runs the private slots. The
// class is declared in this source file, so its generated meta-object code has to be included
// after it.
QTEST_MAIN(TMainWindowTest)
#include "MainWindowTest.moc"

// Opens the real windows on the display, loads the sample, searches, and saves screenshots of the
// whole screen: main.png, result-tooltip.png, symbol-editor.png, about.png, invalid-line.png,
// long-line.png (a long invalid line without spaces), format-question.png and swaped-status.png
// (the main window with the sample in the Swaped V64 order), in the folder given as the argument.
#include <deque>
#include <string>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include "reference/ScriptedDialogs.h"
#include "rom/ByteOrder.h"
#include "support/TestSupport.h"
#include "ui/CallsiteApp.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBoxes.h"
#include "ui/SymU.h"

namespace {

void Shoot(const QString& path) {
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(path);
}

void ShootWindow(QWidget& window, const QString& path) {
    QTest::qWait(300);
    const QRect frame = window.frameGeometry();
    QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .save(path);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    SetUpApplication(app);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    TScriptedFileDialogs dialogs;
    TQtMessageBoxes messages;
    TCallsiteApp windows(dialogs, messages);
    windows.MainF.move(0, 0);
    dialogs.Answers = {QString::fromStdString(SampleDir() + "/sample.z64"),
                       QString::fromStdString(SampleDir() + "/sample.cod")};
    windows.MainF.OpenROM1Click();
    windows.MainF.OpenCOD1Click();
    windows.MainF.SeachAll1Click();
    windows.MainF.CODView->setCurrentIndex(windows.MainF.CODView->model()->index(3, 0));
    Shoot(out + "/main.png");
    ShootWindow(windows.MainF, out + "/main-window.png");
    // A result row's tooltip, as hovering it shows it.
    {
        QTreeView* view = windows.MainF.ROMView;
        const QModelIndex first = view->model()->index(0, 0);
        const QRect cell = view->visualRect(first);
        QToolTip::showText(view->viewport()->mapToGlobal(cell.center()),
                           first.data(Qt::ToolTipRole).toString(), view);
        ShootWindow(windows.MainF, out + "/result-tooltip.png");
        QToolTip::hideText();
    }
    windows.MainF.Add1Click();
    windows.SymF.OffsetEd->setText(QStringLiteral("0x80000488"));
    windows.SymF.NameEd->setText(QStringLiteral("Step"));
    Shoot(out + "/symbol-editor.png");
    windows.SymF.Button2Click();
    windows.MainF.About1Click();
    Shoot(out + "/about.png");
    windows.AboutF.Image1Click();

    // The message for an invalid symbol line, shot while it waits for the user, then closed.
    QTimer::singleShot(500, [&] {
        Shoot(out + "/invalid-line.png");
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    messages.Inform(&windows.MainF, QStringLiteral("Invalid Symbol : 80246000,InitGame"));

    // A symbol file whose one line is too long to be shown whole and holds no space.
    const TTempDir dir;
    QTimer::singleShot(500, [&] {
        Shoot(out + "/long-line.png");
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });
    dialogs.Answers = {
        QString::fromStdString(dir.Write("long.cod", "L" + std::string(2000, 'y') + "\r\n"))};
    windows.MainF.OpenCOD1Click();

    // The question asked for a symbol file of another tool's format, answered Yes.
    QTimer::singleShot(500, [&] {
        Shoot(out + "/format-question.png");
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    dialogs.Answers = {QString::fromStdString(SampleDir() + "/sample.sym")};
    windows.MainF.OpenCOD1Click();

    // The Format panel with its longest text.
    const std::string image = ReadFileBytes(SampleDir() + "/sample.z64");
    dialogs.Answers = {QString::fromStdString(dir.Write(
                           "sample.v64", InFormat({image.begin(), image.end()}, FormatSwapedV64))),
                       QString::fromStdString(SampleDir() + "/sample.cod")};
    windows.MainF.OpenROM1Click();
    windows.MainF.OpenCOD1Click();
    windows.MainF.SeachAll1Click();
    ShootWindow(windows.MainF, out + "/swaped-status.png");
    return 0;
}

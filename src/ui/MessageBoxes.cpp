#include "ui/MessageBoxes.h"

#include <algorithm>

#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "ui/AppText.h"

namespace {

// A box widens with its text up to half the screen (500 pixels at most) before its lines wrap,
// and its icon and margins take some of that.
constexpr int BoxWidthLimit = 500;
constexpr int IconAndMargins = 150;

// The text with a zero-width space after each character of every word too wide for a line of
// the box, so that such a word breaks anywhere instead of running off the box. The box breaks
// lines only between words; shorter words are left as they are.
QString BreakableText(const QString& text, const QFontMetrics& metrics, int lineWidth) {
    constexpr QChar BreakMark(0x200B);
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        const QString word = text.mid(start, end - start);
        if (metrics.horizontalAdvance(word) <= lineWidth) {
            out += word;
        } else {
            for (qsizetype i = 0; i < word.size(); ++i) {
                out += word[i];
                // A surrogate pair stays whole.
                if (i + 1 < word.size() && !word[i + 1].isLowSurrogate())
                    out += BreakMark;
            }
        }
        for (; end < text.size() && text[end].isSpace(); ++end)
            out += text[end];
        start = end;
    }
    return out;
}

// A modal box over `parent` with the application's title. Texts come from files and from the
// user: never read as rich text, and a word of them too long for the box breaks inside it.
void SetUp(QMessageBox& box, const QString& text) {
    box.setTextFormat(Qt::PlainText);
    const QScreen* screen = box.screen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 2 * BoxWidthLimit;
    const int lineWidth = std::max(std::min(screenWidth / 2, BoxWidthLimit) - IconAndMargins, 100);
    box.setText(BreakableText(text, QFontMetrics(box.font()), lineWidth));
}

} // namespace

bool TQtMessageBoxes::Inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, AppTitle, QString(), QMessageBox::Ok, parent);
    SetUp(box, text);
    QPushButton* skip = box.addButton(QStringLiteral("Skip the Rest"), QMessageBox::RejectRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() != skip;
}

void TQtMessageBoxes::Notify(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, AppTitle, QString(), QMessageBox::Ok, parent);
    SetUp(box, text);
    box.exec();
}

void TQtMessageBoxes::Fail(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, AppTitle, QString(), QMessageBox::Ok, parent);
    SetUp(box, text);
    box.exec();
}

tAnswer TQtMessageBoxes::Ask(QWidget* parent, const QString& text) {
    // Escape and the close button give Cancel, not No: No is an answer that reads the file.
    QMessageBox box(QMessageBox::Question, AppTitle, QString(),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, parent);
    SetUp(box, text);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return tAnswer::Yes;
    case QMessageBox::No:
        return tAnswer::No;
    default:
        return tAnswer::Cancel;
    }
}

#include "ui/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>

#include "ui/AppText.h"

namespace {

// Texts come from files and from the user: never read as rich text.
void PlainBox(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
}

} // namespace

bool TQtMessageBoxes::Inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, AppTitle, text, QMessageBox::Ok, parent);
    PlainBox(box);
    QPushButton* skip = box.addButton(QStringLiteral("Skip the Rest"), QMessageBox::RejectRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() != skip;
}

void TQtMessageBoxes::Notify(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, AppTitle, text, QMessageBox::Ok, parent);
    PlainBox(box);
    box.exec();
}

void TQtMessageBoxes::Fail(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, AppTitle, text, QMessageBox::Ok, parent);
    PlainBox(box);
    box.exec();
}

bool TQtMessageBoxes::Ask(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, AppTitle, text, QMessageBox::Yes | QMessageBox::No,
                    parent);
    PlainBox(box);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

#include "ui/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>

#include "ui/AppText.h"

bool TQtMessageBoxes::Inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, AppTitle, text, QMessageBox::Ok, parent);
    QPushButton* skip = box.addButton(QStringLiteral("Skip the Rest"), QMessageBox::RejectRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
    return box.clickedButton() != skip;
}

void TQtMessageBoxes::Fail(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, AppTitle, text);
}

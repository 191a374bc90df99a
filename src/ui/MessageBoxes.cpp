#include "ui/MessageBoxes.h"

#include <QMessageBox>

#include "ui/AppText.h"

void TQtMessageBoxes::Inform(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, AppTitle, text);
}

void TQtMessageBoxes::Fail(QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, AppTitle, text);
}

/*
 * Builds a small window of fixed size with two text fields and two buttons, placed by hand instead
 * of by a layout. Add turns both texts into bytes and hands them to the callback given at
 * construction, so the window knows nothing of the symbol table. Exit only hides the window. The
 * child widgets belong to their Qt parents, which delete them.
 */
#include "ui/SymU.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ui/AppText.h"

// The callback must hold a function: Button1Click calls it without testing it first.
TSymF::TSymF(QWidget* owner, tAddRow addRow)
    : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint),
      addRow_(std::move(addRow)) {
    setObjectName(QStringLiteral("SymF"));
    setWindowTitle(QStringLiteral("Symbol Editor"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    setFont(SansSerifFont(11));

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    // The box has the window's own 177 by 94 pixels and so fills it; the positions below are
    // relative to the box.
    GroupBox1->setGeometry(0, 0, 177, 94);
    Label1 = new QLabel(QStringLiteral("Offset :"), GroupBox1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(8, 8, 34, 13);
    OffsetEd = new QLineEdit(GroupBox1);
    OffsetEd->setObjectName(QStringLiteral("OffsetEd"));
    OffsetEd->setGeometry(8, 24, 97, 21);
    OffsetEd->setMaxLength(10); // "0x" and eight digits
    Label2 = new QLabel(QStringLiteral("Name :"), GroupBox1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(8, 48, 34, 13);
    NameEd = new QLineEdit(GroupBox1);
    NameEd->setObjectName(QStringLiteral("NameEd"));
    NameEd->setGeometry(8, 64, 161, 21);
    Button1 = new QPushButton(QStringLiteral("Add"), GroupBox1);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(120, 16, 49, 17);
    Button2 = new QPushButton(QStringLiteral("Exit"), GroupBox1);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(120, 40, 49, 17);
    connect(Button1, &QPushButton::clicked, this, &TSymF::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TSymF::Button2Click);
    setTabOrder(OffsetEd, NameEd);
    setTabOrder(NameEd, Button1);
    setTabOrder(Button1, Button2);

    setGeometry(458, 340, 177, 94); // the client area, on the screen
    // Nothing here would rearrange the widgets at another size, so the size is locked.
    setFixedSize(177, 94);
}

// With either field empty the click does nothing and shows no message. A field holding just a
// space counts as filled and is passed on.
void TSymF::Button1Click() {
    // Neither validated nor trimmed; both texts stay for the next row.
    if (OffsetEd->text().isEmpty() || NameEd->text().isEmpty())
        return;
    addRow_(TextToBytes(OffsetEd->text()), TextToBytes(NameEd->text()));
}

void TSymF::Button2Click() {
    hide();
}

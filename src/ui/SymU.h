#pragma once

#include <functional>
#include <string>

#include <QWidget>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The symbol editor: adds rows to the symbol table by hand. A tool window that stays on top;
// hiding it keeps it and its texts.
class TSymF : public QWidget {
    Q_OBJECT

public:
    using tAddRow = std::function<void(const std::string& offsetText, const std::string& name)>;
    TSymF(QWidget* owner, tAddRow addRow);

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLineEdit* OffsetEd;
    QLabel* Label2;
    QLineEdit* NameEd;
    QPushButton* Button1;
    QPushButton* Button2;

public slots:
    void Button1Click();
    void Button2Click();

private:
    tAddRow addRow_;
};

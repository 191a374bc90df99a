#pragma once

#include <optional>

#include <QString>
#include <QStringList> // IWYU pragma: keep

class QWidget;

// A file dialog of the window, with its filter in the form "description|patterns|...", the
// patterns separated by ";".
struct tFileDialog {
    QString Name; // OpenROMDlg, OpenCODDlg, SaveCODDlg
    bool Save = false;
    QString Filter;
};

// The filter in Qt's form: one entry a pair, "description (patterns)". The patterns match
// their extensions in either case, and "*.*" means every file, also one without a dot.
QStringList QtNameFilters(const QString& filter);

// Runs the file dialogs. Tests put a stand-in in their place that answers from a script.
class TFileDialogs {
public:
    virtual ~TFileDialogs() = default;
    // The chosen path, or nothing when the dialog was cancelled.
    virtual std::optional<QString> Run(QWidget* parent, const tFileDialog& dialog) = 0;
};

class TQtFileDialogs : public TFileDialogs {
public:
    std::optional<QString> Run(QWidget* parent, const tFileDialog& dialog) override;
};

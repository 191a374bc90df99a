#pragma once

#include <deque>
#include <optional>

#include <QString>
#include <QStringList>

#include "ui/FileDialogs.h"

// Answers the dialogs from a list, in order, and cancels once it runs out: for tests, benchmarks
// and screenshots that drive the real window without a person.
class TScriptedFileDialogs : public TFileDialogs {
public:
    std::deque<std::optional<QString>> Answers;
    QStringList Asked; // the names of the dialogs run, in order
    QStringList Filters;
    std::optional<QString> Run(QWidget* parent, const tFileDialog& dialog) override;
};

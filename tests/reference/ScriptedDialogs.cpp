/*
 * Records each request, then uses up the next scripted answer; an empty optional in the list
 * cancels just that one dialog.
 */
#include "reference/ScriptedDialogs.h"

std::optional<QString> TScriptedFileDialogs::Run(QWidget*, const tFileDialog& dialog) {
    Asked << dialog.Name;
    Filters << dialog.Filter;
    if (Answers.empty())
        return std::nullopt;
    const bool confirmed = Answers.front().has_value();
    const QString path = confirmed ? *Answers.front() : QString();
    Answers.pop_front();
    if (!confirmed)
        return std::nullopt;
    return path;
}

#include "ui/FileDialogs.h"

#include <QFileDialog>

namespace {

// "*.v64" -> "*.[vV]64": the file dialog matches patterns case-sensitively on Linux.
QString AnyCase(const QString& pattern) {
    if (pattern == QLatin1String("*.*"))
        return QStringLiteral("*");
    QString out;
    for (const QChar c : pattern) {
        if (c.isLetter() && c.toLower() != c.toUpper())
            out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            out += c;
    }
    return out;
}

} // namespace

QStringList QtNameFilters(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            patterns << AnyCase(p.trimmed());
        out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out;
}

std::optional<QString> TQtFileDialogs::Run(QWidget* parent, const tFileDialog& dialog) {
    QFileDialog fileDialog(parent);
    fileDialog.setObjectName(dialog.Name);
    fileDialog.setAcceptMode(dialog.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    fileDialog.setFileMode(dialog.Save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Qt's own dialog: the same on every desktop, and its filters take the patterns above.
    // The patterns are hidden; the descriptions already show them as users know them.
    fileDialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    fileDialog.setNameFilters(QtNameFilters(dialog.Filter));
    // No default suffix: a name typed without an extension is used as typed.
    if (fileDialog.exec() != QDialog::Accepted || fileDialog.selectedFiles().isEmpty())
        return std::nullopt;
    return fileDialog.selectedFiles().constFirst();
}

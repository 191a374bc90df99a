/*
 * Converts between the core's one-byte characters and Qt's text, and builds the window's fonts.
 * Both conversions to text stop at the first zero byte; the one back to bytes keeps zeros.
 */
#include "ui/AppText.h"

#include <QStringList> // IWYU pragma: keep

namespace {

std::string_view UpToZero(std::string_view bytes) {
    // Without a zero byte find gives npos, and substr then keeps everything.
    return bytes.substr(0, bytes.find('\0'));
}

} // namespace

QString BytesToText(std::string_view bytes) {
    bytes = UpToZero(bytes);
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString RomNameToText(std::string_view bytes) {
    bytes = UpToZero(bytes);
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (const char c : bytes) {
        // Where char is signed, 0xB1 would be negative and miss the range below.
        const auto b = static_cast<unsigned char>(c);
        // For example 0xB1 becomes 0xFF61 + 0x10 = U+FF71.
        text.append(b >= 0xA1 && b <= 0xDF ? QChar(char16_t(0xFF61 + (b - 0xA1))) : QChar(b));
    }
    return text;
}

std::string TextToBytes(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

namespace {

// The families are tried in order, so the list must not be empty; the hint serves when none is
// installed.
QFont PixelFont(const QStringList& families, QFont::StyleHint hint, int pixels, bool bold) {
    QFont font(families.constFirst());
    font.setFamilies(families);
    font.setStyleHint(hint);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

} // namespace

QFont SansSerifFont(int pixels, bool bold) {
    return PixelFont({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Arial"), QStringLiteral("Liberation Sans")},
                     QFont::SansSerif, pixels, bold);
}

QFont MonospaceFont(int pixels) {
    return PixelFont({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")},
                     QFont::Monospace, pixels, false);
}

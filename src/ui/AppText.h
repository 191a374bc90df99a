#pragma once

#include <string>
#include <string_view>

#include <QFont>
#include <QString>

// The application's title: the caption of the main window and of every message box.
inline const QString AppTitle = QStringLiteral("Callsite 64");

// Bytes from the core, one character per byte (Latin-1). A text is shown up to its first zero
// byte, as a text of the platform's own ends there: names padded with zero bytes show no boxes.
QString BytesToText(std::string_view bytes);
// An image's internal name: Latin-1, but the bytes 0xA1 to 0xDF are the half-width katakana of
// JIS X 0201, as Japanese cartridges write their names.
QString RomNameToText(std::string_view bytes);
// Text typed by the user, stored one byte per character (characters beyond Latin-1 become '?').
std::string TextToBytes(const QString& text);

// The window's fonts: "MS Sans Serif" and "Courier New" where the machine has them, else the
// metric-compatible faces of Liberation, else the nearest of the style. Sizes are in pixels.
QFont SansSerifFont(int pixels, bool bold = false);
QFont MonospaceFont(int pixels);

/*
 * Paints the about window's artwork and shows it in a frameless window that a click dismisses. The
 * picture widget has the artwork drawn once, when it is built, and repaints from the kept image.
 * Its click signal reaches the window's slot, which hides the window; the line and the web address
 * on top let the mouse through to the picture.
 */
#include "ui/AboutU.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient> // IWYU pragma: keep
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath> // IWYU pragma: keep
#include <QScreen>

#include "ui/AppText.h"

namespace {

// One pixel less each way than the artwork: it is painted unscaled from the top left corner, so
// its last column and row fall outside the window.
constexpr int ClientWidth = 293;
constexpr int ClientHeight = 192;

} // namespace

// Draws text, so a QGuiApplication has to exist before the call.
QImage DrawAboutArtwork() {
    // Flat colours and text without smoothing: few enough colours for an exact 256-colour
    // palette, in the manner of the picture's era.
    QImage art(294, 193, QImage::Format_RGB32);
    art.fill(QColor(0xEC, 0xE7, 0xDA));
    QPainter p(&art);

    // A band behind the title, and a cartridge with an edge of contacts on the right.
    p.fillRect(QRect(0, 0, 294, 70), QColor(0x2E, 0x3A, 0x59));
    p.fillRect(QRect(196, 88, 78, 66), QColor(0x4A, 0x4E, 0x5A));
    p.fillRect(QRect(206, 97, 58, 30), QColor(0xC9, 0x3B, 0x2E));
    // Twelve contacts, at x = 202, 208 and so on to 268, each 3 pixels wide with a gap of 3; the
    // last ends at 270, inside the cartridge's last column, 273.
    for (int x = 202; x < 270; x += 6)
        p.fillRect(QRect(x, 145, 3, 7), QColor(0xE8, 0xC5, 0x4A));

    // Sizes are in pixels because the text goes into fixed rectangles; the style hint guides the
    // substitute where the family is missing.
    auto font = [](const char* family, QFont::StyleHint hint, int pixels, bool bold) {
        QFont f(QString::fromLatin1(family));
        f.setStyleHint(hint, QFont::NoAntialias);
        f.setPixelSize(pixels);
        f.setBold(bold);
        return f;
    };
    p.setFont(font("Liberation Sans", QFont::SansSerif, 34, true));
    p.setPen(QColor(0xF4, 0xF1, 0xE8));
    p.drawText(QRect(16, 18, 262, 44), Qt::AlignLeft | Qt::AlignBottom, AppTitle);

    p.setFont(font("Liberation Sans", QFont::SansSerif, 12, false));
    p.setPen(QColor(0x22, 0x25, 0x2E));
    p.drawText(QRect(16, 84, 176, 16), Qt::AlignLeft,
               QStringLiteral("Version ") + QStringLiteral(CALLSITE64_VERSION));
    p.drawText(QRect(16, 102, 176, 16), Qt::AlignLeft, QStringLiteral("J and JAL call sites"));
    p.drawText(QRect(16, 118, 176, 16), Qt::AlignLeft, QStringLiteral("in Nintendo 64 images"));
    p.drawText(QRect(16, 142, 176, 16), Qt::AlignLeft,
               QStringLiteral("by the Callsite 64 authors"));

    p.setFont(font("Liberation Mono", QFont::Monospace, 10, false));
    p.setPen(QColor(0xF4, 0xF1, 0xE8));
    p.drawText(QRect(206, 99, 58, 13), Qt::AlignCenter, QStringLiteral("0C091800"));
    p.drawText(QRect(206, 113, 58, 13), Qt::AlignCenter, QStringLiteral("08091800"));
    p.end();

    return art.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

TAboutPicture::TAboutPicture(QWidget* parent) : QWidget(parent), image_(DrawAboutArtwork()) {}

void TAboutPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(0, 0, image_);
}

// Acts on the press, not the release, and for the left button alone.
void TAboutPicture::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        emit clicked();
}

TAboutF::TAboutF(QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("AboutF"));
    setWindowTitle(AppTitle);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    setFixedSize(ClientWidth, ClientHeight);

    // Created before its siblings, so it lies below them; the line and the label would be covered
    // if they came first.
    Image1 = new TAboutPicture(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, ClientWidth, ClientHeight);
    connect(Image1, &TAboutPicture::clicked, this, &TAboutF::Image1Click);

    Shape1 = new QFrame(this);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    Shape1->setGeometry(16, 72, 257, 3);
    Shape1->setAutoFillBackground(true);
    QPalette black = Shape1->palette();
    black.setColor(QPalette::Window, Qt::black);
    Shape1->setPalette(black);
    // Not the window's button face, which a child takes unless told otherwise.
    Shape1->setBackgroundRole(QPalette::Window);
    // Otherwise a click on the line would pass to its parent, this window, and never to the
    // picture, its sibling.
    Shape1->setAttribute(Qt::WA_TransparentForMouseEvents);

    Label6 = new QLabel(
        QStringLiteral("Visit our web site at ") + QStringLiteral(CALLSITE64_WEB_ADDRESS), this);
    Label6->setObjectName(QStringLiteral("Label6"));
    Label6->setGeometry(20, 168, 255, 13);
    Label6->setFont(SansSerifFont(11, true));
    QPalette text = Label6->palette();
    text.setColor(QPalette::WindowText, Qt::black);
    Label6->setPalette(text);
    Label6->setAttribute(Qt::WA_TranslucentBackground);
    // Clicks on the label reach the picture below it.
    Label6->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TAboutF::showEvent(QShowEvent* event) {
    // Centred anew at each show event. On a 1920 x 1080 screen at the origin the centres are (959,
    // 539) and (146, 95), so the window moves to (813, 444). Without a screen it stays where it
    // is.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    QWidget::showEvent(event);
}

// Hidden, not destroyed, so the same window can be shown again.
void TAboutF::Image1Click() {
    hide();
}

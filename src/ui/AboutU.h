#pragma once

#include <QImage>
#include <QWidget>

class QLabel;
class QFrame;

// The picture of the about window: the product's name and its maker, drawn in 256 colours.
class TAboutPicture : public QWidget {
    Q_OBJECT

public:
    explicit TAboutPicture(QWidget* parent);
    const QImage& Image() const { return image_; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QImage image_;
};

// Draws the about window's artwork, 294 x 193 pixels, as an indexed image of 256 colours.
QImage DrawAboutArtwork();

// The about window: a picture without border or caption bar, on top and centred; a click on the
// picture hides it.
class TAboutF : public QWidget {
    Q_OBJECT

public:
    explicit TAboutF(QWidget* owner);

    TAboutPicture* Image1;
    QFrame* Shape1;
    QLabel* Label6;

public slots:
    void Image1Click();

protected:
    void showEvent(QShowEvent* event) override;
};

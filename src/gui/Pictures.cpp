/*
 * Draws the window's pictures with QPainter onto transparent pixmaps, antialiased. ButtonPicture
 * gives the rounded, gradient-filled face for each ButtonFace. GrabPicture paints its arrows on
 * top of the Normal face. PictureFromBytes decodes image data instead of drawing.
 */
#include "gui/Pictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tarvik {
namespace {

QPixmap blank(QSize size) {
    QPixmap pixmap(size);
    // Transparent, so the corners outside the rounded frame show what lies beneath.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void drawCross(QPainter& painter, QRectF box, const QColor& colour, qreal width) {
    // Round caps soften the ends of the two diagonals.
    painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(box.topLeft(), box.bottomRight());
    painter.drawLine(box.topRight(), box.bottomLeft());
}

} // namespace

QPixmap PictureFromBytes(const std::string& bytes) {
    QPixmap pixmap;
    // The image format is read from the bytes. Data that cannot be decoded leaves a null pixmap.
    pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(bytes.size()));
    return pixmap;
}

QPixmap CloseMonitorPicture() {
    QPixmap pixmap = blank(QSize(16, 16));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x8A, 0x94, 0xA8), 1.0));
    painter.setBrush(QColor(0xF4, 0xF6, 0xFA));
    // The half-pixel offset puts the 1 px frame on whole pixels of the 16 px square. The cross
    // spans 4.5 to 11.5.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 15.0, 15.0), 3, 3);
    drawCross(painter, QRectF(4.5, 4.5, 7.0, 7.0), QColor(0xB0, 0x20, 0x20), 1.8);
    return pixmap;
}

QPixmap GrabPicture(QSize size) {
    QPixmap pixmap = ButtonPicture(size, ButtonFace::Normal);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Two arrows pointing down, towards the Download Area.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x18, 0x3A, 0x5D));
    const qreal h = size.height();
    // Arrow centres at 18% and 82% of the width: 18 and 82 on a 100 px button.
    for (qreal centre : {size.width() * 0.18, size.width() * 0.82}) {
        QPainterPath arrow;
        // The shaft is 6 px wide from 22% to 50% of the height. The head is 14 px wide and ends in
        // a tip at 80%.
        arrow.moveTo(centre - 3, h * 0.22);
        arrow.lineTo(centre + 3, h * 0.22);
        arrow.lineTo(centre + 3, h * 0.50);
        arrow.lineTo(centre + 7, h * 0.50);
        arrow.lineTo(centre, h * 0.80);
        arrow.lineTo(centre - 7, h * 0.50);
        arrow.lineTo(centre - 3, h * 0.50);
        arrow.closeSubpath();
        painter.drawPath(arrow);
    }
    return pixmap;
}

QPixmap ButtonPicture(QSize size, ButtonFace face) {
    QPixmap pixmap = blank(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor top(0xFD, 0xFE, 0xFF), bottom(0xC9, 0xD3, 0xE3), border(0x5C, 0x6B, 0x86);
    // Normal keeps the colours set above. Each other face replaces all three.
    switch (face) {
    case ButtonFace::Normal:
        break;
    case ButtonFace::Hover:
        top = QColor(0xFF, 0xFF, 0xFF);
        bottom = QColor(0xDD, 0xE6, 0xF5);
        border = QColor(0x2F, 0x5C, 0x9A);
        break;
    case ButtonFace::Pressed:
        top = QColor(0xB4, 0xC0, 0xD4);
        bottom = QColor(0xE4, 0xEA, 0xF3);
        border = QColor(0x2F, 0x5C, 0x9A);
        break;
    case ButtonFace::Disabled:
        top = QColor(0xEE, 0xF0, 0xF3);
        bottom = QColor(0xDA, 0xDE, 0xE4);
        border = QColor(0xA4, 0xAB, 0xB8);
        break;
    }
    // Inset half a pixel and one pixel smaller, so the border stays inside the pixmap. The
    // gradient runs from top to bottom.
    QRectF box(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0.0, top);
    gradient.setColorAt(1.0, bottom);
    painter.setPen(QPen(border, 1.0));
    painter.setBrush(gradient);
    painter.drawRoundedRect(box, 4, 4);
    return pixmap;
}

} // namespace tarvik

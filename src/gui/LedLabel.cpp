#include "gui/LedLabel.h"

#include <QPainter>
#include <QRadialGradient>

namespace tarvik {
namespace {

constexpr int kLampSize = 14;

QColor lampColour(LedLabel::LedColor color, bool lit) {
    QColor colour;
    switch (color) {
    case LedLabel::LedColor::Red:
        colour = QColor(0xE8, 0x1C, 0x1C);
        break;
    case LedLabel::LedColor::Green:
        colour = QColor(0x22, 0xD0, 0x30);
        break;
    case LedLabel::LedColor::Yellow:
        colour = QColor(0xF0, 0xD0, 0x20);
        break;
    }
    return lit ? colour : colour.darker(320);
}

} // namespace

LedLabel::LedLabel(const QString& name, const QString& caption, const QString& hint, QWidget* parent)
    : QWidget(parent), caption_(caption) {
    setObjectName(name);
    setToolTip(hint);
}

void LedLabel::setLit(bool lit) {
    if (lit_ == lit)
        return;
    lit_ = lit;
    update();
}

void LedLabel::setColor(LedColor color) {
    if (color_ == color)
        return;
    color_ = color;
    update();
}

QSize LedLabel::sizeHint() const {
    QFont bold = font();
    bold.setBold(true);
    return {kLampSize + 8 + QFontMetrics(bold).horizontalAdvance(caption_) + 4, std::max(kLampSize + 4, 20)};
}

void LedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF lamp(2, (height() - kLampSize) / 2.0, kLampSize, kLampSize);
    const QColor colour = lampColour(color_, lit_);
    QRadialGradient shine(lamp.center() - QPointF(2, 2), kLampSize * 0.7);
    shine.setColorAt(0.0, lit_ ? colour.lighter(170) : colour.lighter(130));
    shine.setColorAt(1.0, colour);
    painter.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.0));
    painter.setBrush(shine);
    painter.drawEllipse(lamp);
    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(Qt::white);
    painter.drawText(QRect(kLampSize + 8, 0, width() - kLampSize - 8, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, caption_);
}

} // namespace tarvik

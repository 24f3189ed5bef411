#include "gui/UpDown.h"

#include <QApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik {
namespace {

// A small filled triangle: the style's own arrows vanish at the height of half an edit.
QIcon arrowIcon(bool up) {
    QPixmap picture(7, 4);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    const QPointF points[] = {up ? QPointF(0, 4) : QPointF(0, 0), up ? QPointF(7, 4) : QPointF(7, 0),
                              up ? QPointF(3.5, 0) : QPointF(3.5, 4)};
    painter.drawPolygon(points, 3);
    return QIcon(picture);
}

QToolButton* arrowButton(const char* name, bool up, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromUtf8(name));
    button->setIcon(arrowIcon(up));
    button->setIconSize(QSize(7, 4));
    button->setAutoRepeat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedWidth(17);
    // The standard colours, whatever the dialog around it paints its text with.
    button->setPalette(QApplication::palette());
    return button;
}

} // namespace

UpDown::UpDown(const QString& name, QLineEdit* associate, int minimum, int maximum, QWidget* parent)
    : QWidget(parent), associate_(associate), minimum_(minimum), maximum_(std::max(minimum, maximum)),
      position_(minimum) {
    setObjectName(name);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    up_ = arrowButton("Up", true, this);
    down_ = arrowButton("Down", false, this);
    column->addWidget(up_);
    column->addWidget(down_);
    // As high as the edit beside it, each arrow half of that.
    const int height = associate_->sizeHint().height();
    up_->setFixedHeight(height / 2);
    down_->setFixedHeight(height - height / 2);
    associate_->setReadOnly(true);
    associate_->setText(QString::number(position_));
    connect(up_, &QToolButton::clicked, this, [this] { setPosition(position_ + 1); });
    connect(down_, &QToolButton::clicked, this, [this] { setPosition(position_ - 1); });
}

void UpDown::setPosition(int position) {
    position = std::clamp(position, minimum_, maximum_);
    associate_->setText(QString::number(position));
    if (position == position_)
        return;
    position_ = position;
    emit positionChanged(position_);
}

} // namespace tarvik

/*
 * A button that paints its own face. A hover flag is kept through enter and leave events.
 * paintEvent picks one of the faces of ButtonPicture and draws it, or only an outline when no
 * picture is shown. The caption is drawn bold and centred on top.
 */
#include "gui/PictureButton.h"

#include "gui/Pictures.h"

#include <QPainter>

namespace tarvik {

PictureButton::PictureButton(const QString& name, const QString& caption, const QString& hint,
                             QWidget* parent)
    : QAbstractButton(parent) {
    setObjectName(name);
    setText(caption);
    setToolTip(hint);
    setCursor(Qt::PointingHandCursor);
    // Takes focus from Tab only, not from a click.
    setFocusPolicy(Qt::TabFocus);
}

void PictureButton::setPictureShown(bool shown) {
    pictureShown_ = shown;
    update();
}

// Bold caption width plus 22, at least 56 wide and always 25 high: a 40 px caption gives 62, a 20
// px one gives 56.
QSize PictureButton::sizeHint() const {
    QFont bold = font();
    bold.setBold(true);
    const int textWidth = QFontMetrics(bold).horizontalAdvance(text());
    return {std::max(textWidth + 22, 56), 25};
}

void PictureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Disabled wins over pressed, and pressed, which means down or checked, wins over hover.
    ButtonFace face = !isEnabled()              ? ButtonFace::Disabled
                      : isDown() || isChecked() ? ButtonFace::Pressed
                      : hovered_                ? ButtonFace::Hover
                                                : ButtonFace::Normal;
    if (pictureShown_) {
        painter.drawPixmap(0, 0, ButtonPicture(size(), face));
    } else if (face == ButtonFace::Hover || face == ButtonFace::Pressed) {
        painter.setPen(QPen(QColor(0x2F, 0x5C, 0x9A), 1.0));
        // The half-pixel inset keeps the 1 px line inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    if (text().isEmpty())
        return;
    painter.setPen(isEnabled() ? QColor(0x10, 0x20, 0x38) : QColor(0x8A, 0x90, 0x9C));
    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    // A pressed caption moves one pixel right and down.
    painter.drawText(rect().translated(face == ButtonFace::Pressed ? QPoint(1, 1) : QPoint()),
                     Qt::AlignCenter | Qt::TextSingleLine, text());
}

void PictureButton::enterEvent(QEnterEvent* event) {
    // The repaint shows the hover face, or the outline.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PictureButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

} // namespace tarvik

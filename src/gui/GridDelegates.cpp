#include "gui/GridDelegates.h"

#include "core/tables/Records.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

namespace tarvik {
void CellBackgroundDelegate::paintBackground(QPainter* painter, QStyleOptionViewItem option,
                                             const QModelIndex& index) const {
    initStyleOption(&option, index);
    option.text.clear();
    option.icon = QIcon();
    option.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &option, painter, widget);
}

double ProgressFraction(long long progress) {
    return static_cast<double>(std::clamp<long long>(progress, 0, ProgressComplete)) / ProgressComplete;
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    paintBackground(painter, option, index);
    const double fraction = ProgressFraction(index.data(Qt::DisplayRole).toLongLong());
    const QRect bar = option.rect.adjusted(2, 2, -2, -2);
    if (bar.width() <= 0 || bar.height() <= 0)
        return;
    painter->save();
    painter->setPen(QColor(0x9A, 0xA3, 0xB5));
    painter->setBrush(Qt::white);
    painter->drawRect(bar.adjusted(0, 0, -1, -1));
    const int filled = static_cast<int>(fraction * (bar.width() - 2) + 0.5);
    if (filled > 0)
        painter->fillRect(QRect(bar.left() + 1, bar.top() + 1, filled, bar.height() - 2),
                          QColor(0x1F, 0xB0, 0x2C));
    painter->setPen(QColor(0x10, 0x10, 0x10));
    painter->drawText(bar, Qt::AlignCenter, QStringLiteral("%1%").arg(static_cast<int>(fraction * 100.0)));
    painter->restore();
}

void CentredPictureDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    paintBackground(painter, option, index);
    const QPixmap pixmap = index.data(Qt::DecorationRole).value<QPixmap>();
    if (pixmap.isNull())
        return;
    QRect target(QPoint(), pixmap.size());
    target.moveCenter(option.rect.center());
    painter->drawPixmap(target, pixmap);
}

} // namespace tarvik

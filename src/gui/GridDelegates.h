// Painting of the two special grid columns: the queue's progress bar (0 to 10000, drawn in green)
// and the result grid's centred "Complete" picture.
#pragma once

#include <QStyledItemDelegate>

namespace tarvik {

// Paints a cell's background and selection without its text, under what a subclass draws.
class CellBackgroundDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void paintBackground(QPainter* painter, QStyleOptionViewItem option, const QModelIndex& index) const;
};

class ProgressDelegate : public CellBackgroundDelegate {
public:
    using CellBackgroundDelegate::CellBackgroundDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

class CentredPictureDelegate : public CellBackgroundDelegate {
public:
    using CellBackgroundDelegate::CellBackgroundDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// Share of the bar that a progress value fills, 0.0 to 1.0 (values outside 0..10000 are clamped).
double ProgressFraction(long long progress);

} // namespace tarvik

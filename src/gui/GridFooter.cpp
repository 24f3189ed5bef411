#include "gui/GridFooter.h"

#include "gui/RecordTableModel.h"

#include <QHeaderView>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>

namespace tarvik {

QString FormatKilobyteTotal(std::int64_t kilobytes) {
    QLocale locale;
    // The C locale writes numbers without separators; the footer always separates thousands.
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<qlonglong>(kilobytes)) + QStringLiteral(" KB");
}

GridFooter::GridFooter(QTableView* view, const GridTotals& totals, int countColumn, int sizeColumn,
                       QWidget* parent)
    : QWidget(parent), view_(view), totals_(totals), countColumn_(countColumn), sizeColumn_(sizeColumn) {
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0xE4, 0xE8, 0xF0));
    setPalette(colours);
    // Repaints are cheap and coalesced by Qt; the totals themselves are cached by the model.
    auto repaint = [this] { update(); };
    auto* model = view_->model();
    connect(model, &QAbstractItemModel::rowsInserted, this, repaint);
    connect(model, &QAbstractItemModel::rowsRemoved, this, repaint);
    connect(model, &QAbstractItemModel::modelReset, this, repaint);
    connect(model, &QAbstractItemModel::dataChanged, this, repaint);
    connect(model, &QAbstractItemModel::layoutChanged, this, repaint);
    auto* header = view_->horizontalHeader();
    connect(header, &QHeaderView::sectionResized, this, repaint);
    connect(header, &QHeaderView::geometriesChanged, this, repaint);
    connect(view_->horizontalScrollBar(), &QScrollBar::valueChanged, this, repaint);
}

QString GridFooter::countText() const {
    return QString::number(totals_.totalRows());
}

QString GridFooter::sizeText() const {
    return FormatKilobyteTotal(totals_.totalFileSize());
}

void GridFooter::setNote(const QString& note) {
    if (note == note_)
        return;
    note_ = note;
    update();
}

QSize GridFooter::sizeHint() const {
    return {100, fontMetrics().height() + 6};
}

void GridFooter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(QColor(0xA8, 0xB0, 0xC0));
    painter.drawLine(0, 0, width(), 0);
    painter.setPen(QColor(0x10, 0x20, 0x38));
    paintUnder(painter, countColumn_, countText(), Qt::AlignLeft | Qt::AlignVCenter);
    paintUnder(painter, sizeColumn_, sizeText(), Qt::AlignRight | Qt::AlignVCenter);
    if (!note_.isEmpty())
        painter.drawText(rect().adjusted(4, 1, -6, 0), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                         note_);
}

void GridFooter::paintUnder(QPainter& painter, int column, const QString& text, Qt::Alignment alignment) {
    const auto* header = view_->horizontalHeader();
    if (header->isSectionHidden(column))
        return;
    const QPoint inViewport(header->sectionViewportPosition(column), 0);
    const int left = mapFrom(window(), view_->viewport()->mapTo(window(), inViewport)).x();
    QRect cell = QRect(left, 1, header->sectionSize(column), height() - 1).adjusted(4, 0, -4, 0);
    // A total wider than its column spills over its neighbour rather than being cut.
    const int overflow = painter.fontMetrics().horizontalAdvance(text) - cell.width();
    if (overflow > 0) {
        if (alignment & Qt::AlignRight)
            cell.setLeft(cell.left() - overflow);
        else
            cell.setRight(cell.right() + overflow);
    }
    painter.drawText(cell, alignment | Qt::TextSingleLine, text);
}

} // namespace tarvik

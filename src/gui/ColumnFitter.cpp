/*
 * Fits a table's visible columns to its viewport width. Each column's last set width is kept as a
 * share, and every column is scaled by those shares on each viewport resize. Widths set by code or
 * dragged by the person become the new shares and are fitted at once. adjusting_ marks the
 * fitter's own section resizes, so that sectionResized ignores them rather than taking them as the
 * person's changes.
 */
#include "gui/ColumnFitter.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>

#include <cmath>

namespace tarvik {
namespace {

constexpr int kNarrowest = 20;

} // namespace

ColumnFitter::ColumnFitter(QTableView* view) : QObject(view), view_(view) {
    auto* header = view_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(kNarrowest);
    // No horizontal scroll bar, because the columns are always made to fit the width.
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport_ = view_->viewport();
    viewport_->installEventFilter(this);
    connect(header, &QHeaderView::sectionResized, this, &ColumnFitter::sectionResized);
    takeShares();
}

void ColumnFitter::setColumnWidth(int column, int width) {
    // Keeps this resizeSection from reaching sectionResized as a drag, which would narrow the
    // neighbour.
    adjusting_ = true;
    view_->horizontalHeader()->resizeSection(column, std::max(width, kNarrowest));
    adjusting_ = false;
    takeShares();
    if (view_->isVisible())
        fit();
}

int ColumnFitter::columnWidth(int column) const {
    return view_->horizontalHeader()->sectionSize(column);
}

bool ColumnFitter::eventFilter(QObject* watched, QEvent* event) {
    // Compared with the pointer kept at the start: while the view is being destroyed its viewport
    // still gets events, and the view can no longer be asked for it.
    if (watched == viewport_ && event->type() == QEvent::Resize)
        fit();
    return QObject::eventFilter(watched, event);
}

std::vector<int> ColumnFitter::visibleColumns() const {
    std::vector<int> columns;
    const auto* header = view_->horizontalHeader();
    for (int column = 0; column < header->count(); ++column)
        if (!header->isSectionHidden(column))
            columns.push_back(column);
    return columns;
}

void ColumnFitter::takeShares() {
    const auto* header = view_->horizontalHeader();
    // Hidden columns get a share of 0, so they take none of the width.
    shares_.assign(static_cast<std::size_t>(header->count()), 0.0);
    for (int column : visibleColumns())
        shares_[static_cast<std::size_t>(column)] = header->sectionSize(column);
}

void ColumnFitter::fit() {
    const int available = view_->viewport()->width();
    const auto columns = visibleColumns();
    if (available <= 0 || columns.empty())
        return;
    double whole = 0;
    for (int column : columns)
        whole += shares_.at(static_cast<std::size_t>(column));
    // When all visible shares are zero there is nothing to divide, and the widths stay as they
    // are.
    if (whole <= 0)
        return;
    adjusting_ = true;
    auto* header = view_->horizontalHeader();
    int used = 0;
    double before = 0;
    // Example: shares 100, 100 and 100 over 200 pixels give edges 67, 133 and 200, so the widths
    // are 67, 66 and 67.
    for (int column : columns) {
        before += shares_[static_cast<std::size_t>(column)];
        // Rounding the running edge, not each width, keeps the last edge at the full width.
        const int edge = static_cast<int>(std::lround(before / whole * available));
        header->resizeSection(column, std::max(edge - used, 1));
        used = edge;
    }
    adjusting_ = false;
}

void ColumnFitter::sectionResized(int column, int oldWidth, int newWidth) {
    if (adjusting_)
        return;
    const auto columns = visibleColumns();
    auto* header = view_->horizontalHeader();
    auto self = std::find(columns.begin(), columns.end(), column);
    // Only a column with a visible right-hand neighbour passes its change on; a change to the last
    // column just becomes its new share.
    if (self != columns.end() && std::next(self) != columns.end()) {
        const int neighbour = *std::next(self);
        int delta = newWidth - oldWidth;
        const int room = header->sectionSize(neighbour) - kNarrowest;
        adjusting_ = true;
        // A widening larger than the neighbour's room above kNarrowest is cut back. For example, a
        // neighbour 50 wide has 30 pixels of room, so a widening of 40 becomes 30.
        if (delta > room) {
            delta = room;
            header->resizeSection(column, oldWidth + delta);
        }
        header->resizeSection(neighbour, header->sectionSize(neighbour) - delta);
        adjusting_ = false;
    }
    // The widths the person set become the new shares and are fitted to the viewport again.
    takeShares();
    if (view_->isVisible())
        fit();
}

} // namespace tarvik

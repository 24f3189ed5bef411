// Keeps a grid's visible columns filling its width. Widths are held as shares of the whole, so a
// wider or narrower grid scales every column alike, and widening a column by hand narrows its
// right-hand neighbour.
#pragma once

#include <QObject>

#include <vector>

class QTableView;

namespace tarvik {

class ColumnFitter : public QObject {
public:
    explicit ColumnFitter(QTableView* view);

    // A width from the settings or the design; the shares follow it.
    void setColumnWidth(int column, int width);
    int columnWidth(int column) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit();
    void takeShares();
    void sectionResized(int column, int oldWidth, int newWidth);
    std::vector<int> visibleColumns() const;

    QTableView* view_;
    QObject* viewport_ = nullptr;
    std::vector<double> shares_;
    bool adjusting_ = false;
};

} // namespace tarvik

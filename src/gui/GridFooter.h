// The footer under a grid: the number of rows under one column and the sum of the sizes, as
// "1,234 KB", under another, and an optional note at the right end; it follows the columns as they are
// resized and scrolled.
#pragma once

#include <QWidget>

#include <cstdint>

class QTableView;

namespace tarvik {

class GridTotals;

class GridFooter : public QWidget {
public:
    GridFooter(QTableView* view, const GridTotals& totals, int countColumn, int sizeColumn, QWidget* parent);

    QString countText() const;
    QString sizeText() const;
    // A line of its own at the footer's right end (the Download Area's speed and time left).
    void setNote(const QString& note);
    QString noteText() const { return note_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintUnder(QPainter& painter, int column, const QString& text, Qt::Alignment alignment);

    QTableView* view_;
    const GridTotals& totals_;
    int countColumn_;
    int sizeColumn_;
    QString note_;
};

// Kilobytes with thousands separated and no decimals, followed by " KB".
QString FormatKilobyteTotal(std::int64_t kilobytes);

} // namespace tarvik

/*
 * Lays the top area, the bar and the bottom area out by hand inside the splitter: the top area
 * gets topHeight_, the bar sits right below it, and the bottom area starts after the bar and the
 * gap. The nested Bar turns a left-button drag into a new top height through setTopHeight. Both
 * that call and every resize of the splitter run placeAreas again.
 */
#include "gui/AreaSplitter.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace tarvik {
namespace {

// The least height a drag leaves the top area, and the least it leaves the bottom area below the
// bar and the gap.
constexpr int kSmallestArea = 30;

} // namespace

class AreaSplitter::Bar : public QWidget {
public:
    explicit Bar(AreaSplitter* owner) : QWidget(owner), owner_(owner) { setCursor(Qt::SplitVCursor); }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return;
        // Measured in global coordinates because the bar itself moves while it is dragged, so its
        // local coordinates would shift under the mouse.
        dragFrom_ = event->globalPosition().y();
        heightFrom_ = owner_->topHeight();
        dragging_ = true;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!dragging_)
            return;
        const int wanted = heightFrom_ + static_cast<int>(event->globalPosition().y() - dragFrom_);
        // Example: in a splitter 400 high the top height is kept between 30 and 352 (400 - 6 - 12
        // - 30).
        const int highest = owner_->height() - kBarHeight - kGap - kSmallestArea;
        owner_->setTopHeight(std::max(kSmallestArea, std::min(wanted, highest)));
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x2C, 0x50, 0x78));
        painter.setPen(QColor(0x7C, 0x98, 0xB8));
        painter.drawLine(width() / 2 - 15, height() / 2, width() / 2 + 15, height() / 2);
    }

private:
    AreaSplitter* owner_;
    qreal dragFrom_ = 0;
    int heightFrom_ = 0;
    bool dragging_ = false;
};

AreaSplitter::AreaSplitter(QWidget* top, QWidget* bottom, const QString& barName, const QString& barHint,
                           QWidget* parent)
    : QWidget(parent), top_(top), bottom_(bottom), bar_(new Bar(this)) {
    top_->setParent(this);
    bottom_->setParent(this);
    bar_->setObjectName(barName);
    bar_->setToolTip(barHint);
    // Starts at the top area's preferred height; nothing is placed until the first resize or
    // setTopHeight.
    topHeight_ = top_->sizeHint().height();
}

void AreaSplitter::setTopHeight(int height) {
    // Only negative heights are cut here; the drag limits apply to drags alone.
    topHeight_ = std::max(0, height);
    placeAreas();
}

void AreaSplitter::resizeEvent(QResizeEvent*) {
    placeAreas();
}

void AreaSplitter::placeAreas() {
    const int w = width();
    top_->setGeometry(0, 0, w, topHeight_);
    bar_->setGeometry(0, topHeight_, w, kBarHeight);
    const int bottomTop = topHeight_ + kBarHeight + kGap;
    // The bottom area takes what is left, or nothing when the splitter is shorter than the top
    // area, bar and gap together.
    bottom_->setGeometry(0, bottomTop, w, std::max(0, height() - bottomTop));
}

} // namespace tarvik

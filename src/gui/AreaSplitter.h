// The Search Area above and the Download Area below, with the bar between them that the person
// drags to set the Search Area's height; a gap of 12 pixels follows the bar and the Download Area
// takes the rest.
#pragma once

#include <QWidget>

namespace tarvik {

class AreaSplitter : public QWidget {
public:
    static constexpr int kBarHeight = 6;
    static constexpr int kGap = 12;

    AreaSplitter(QWidget* top, QWidget* bottom, const QString& barName, const QString& barHint,
                 QWidget* parent);

    int topHeight() const { return topHeight_; }
    void setTopHeight(int height);
    QWidget* bar() const { return bar_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Bar;
    void placeAreas();

    QWidget* top_;
    QWidget* bottom_;
    QWidget* bar_;
    int topHeight_ = 0;
};

} // namespace tarvik

// The Download Area's lamp with its caption: lit or unlit, red, green or yellow. The download
// manager drives it while it opens the server connections.
#pragma once

#include "download/DownloadIndicator.h"

#include <QWidget>

namespace tarvik {

class LedLabel : public QWidget, public DownloadIndicator {
public:
    enum class LedColor { Red, Green, Yellow };

    LedLabel(const QString& name, const QString& caption, const QString& hint, QWidget* parent);

    bool isLit() const { return lit_; }
    LedColor color() const { return color_; }
    void setLit(bool lit);
    void setColor(LedColor color);

    void LedOn() override { setLit(true); }
    void LedToggle() override { setLit(!lit_); }
    void LedGreen() override { setColor(LedColor::Green); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
    bool lit_ = false;
    LedColor color_ = LedColor::Red;
};

} // namespace tarvik

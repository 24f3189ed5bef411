// A flat button drawn over a picture of a button, with its caption on top.
#pragma once

#include <QAbstractButton>

namespace tarvik {

class PictureButton : public QAbstractButton {
public:
    PictureButton(const QString& name, const QString& caption, const QString& hint, QWidget* parent);

    // Without its own picture the button is drawn over whatever lies beneath it.
    void setPictureShown(bool shown);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool pictureShown_ = true;
    bool hovered_ = false;
};

} // namespace tarvik

// A pair of arrow buttons that step a whole number within a range and show it in a companion edit,
// which the person cannot type into.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace tarvik {

class UpDown : public QWidget {
    Q_OBJECT

public:
    // `associate` shows the position; it is made read-only.
    UpDown(const QString& name, QLineEdit* associate, int minimum, int maximum, QWidget* parent);

    int position() const { return position_; }
    // Kept within the range.
    void setPosition(int position);
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    QLineEdit* associate() const { return associate_; }

signals:
    void positionChanged(int position);

private:
    QLineEdit* associate_;
    QToolButton* up_;
    QToolButton* down_;
    int minimum_;
    int maximum_;
    int position_;
};

} // namespace tarvik

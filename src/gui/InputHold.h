// Holds off the person's input to one window while a command of it waits for a service in the
// background: the window goes on painting, moving and resizing, but nothing else starts meanwhile.
#pragma once

#include <QObject>

class QWidget;

namespace tarvik {

class InputHold : public QObject {
public:
    // From construction to destruction; holds may nest.
    explicit InputHold(QWidget* window);
    ~InputHold() override;
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
};

} // namespace tarvik

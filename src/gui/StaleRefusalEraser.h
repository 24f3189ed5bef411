// A status line's refusal (why a command did nothing) holds only until the person's next command:
// left standing it would seem to answer that command too. Pressing a button of the window or Enter
// in one of its edits takes it away before that command runs.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLabel;
class QWidget;

namespace tarvik {

// The Search Area's refusals: too many monitors, too few characters, too soon after a search.
bool IsSearchAreaRefusal(const QString& text);

class StaleRefusalEraser : public QObject {
public:
    StaleRefusalEraser(QWidget* window, QLabel* statusLine, std::function<bool(const QString&)> isRefusal);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool startsCommand(QObject* watched, QEvent* event) const;

    QWidget* window_;
    QLabel* statusLine_;
    std::function<bool(const QString&)> isRefusal_;
};

} // namespace tarvik

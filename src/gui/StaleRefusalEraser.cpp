#include "gui/StaleRefusalEraser.h"

#include "search/MonitorList.h"
#include "search/SearchGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

namespace tarvik {

bool IsSearchAreaRefusal(const QString& text) {
    const std::string shown = text.toStdString();
    if (shown == kTooManyMonitorsText || shown == RefusalText(SearchRefusal::TooShort, 0))
        return true;
    // "Search must be 15 seconds apart!": the same text around any number of seconds.
    const std::string model = RefusalText(SearchRefusal::TooSoon, 0);
    const auto zero = model.find('0');
    if (zero == std::string::npos || shown.size() <= model.size() - 1)
        return false;
    const std::string before = model.substr(0, zero);
    const std::string after = model.substr(zero + 1);
    if (!shown.starts_with(before) || !shown.ends_with(after))
        return false;
    const std::string number = shown.substr(before.size(), shown.size() - before.size() - after.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

StaleRefusalEraser::StaleRefusalEraser(QWidget* window, QLabel* statusLine,
                                       std::function<bool(const QString&)> isRefusal)
    : QObject(window), window_(window), statusLine_(statusLine), isRefusal_(std::move(isRefusal)) {
    // Before the widget itself: the command's own text must not be the one taken away.
    qApp->installEventFilter(this);
}

bool StaleRefusalEraser::startsCommand(QObject* watched, QEvent* event) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != window_ || !widget->isEnabled())
        return false;
    if (event->type() == QEvent::MouseButtonPress)
        return qobject_cast<QAbstractButton*>(widget) != nullptr;
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return qobject_cast<QLineEdit*>(widget) != nullptr;
        if (key == Qt::Key_Space)
            return qobject_cast<QAbstractButton*>(widget) != nullptr;
    }
    return false;
}

bool StaleRefusalEraser::eventFilter(QObject* watched, QEvent* event) {
    if (startsCommand(watched, event) && isRefusal_(statusLine_->text()))
        statusLine_->clear();
    return QObject::eventFilter(watched, event);
}

} // namespace tarvik

#include "gui/TrayController.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <QWindowStateChangeEvent>

namespace tarvik {

TrayController::TrayController(QWidget* window, std::function<bool()> trayAvailable)
    : QObject(window), window_(window),
      trayAvailable_(trayAvailable ? std::move(trayAvailable)
                                   : [] { return QSystemTrayIcon::isSystemTrayAvailable(); }),
      icon_(new QSystemTrayIcon(window->windowIcon(), this)) {
    setObjectName(QStringLiteral("Systray1"));
    icon_->setObjectName(QStringLiteral("Systray1Icon"));
    icon_->setToolTip(QString::fromUtf8(kTrayHint));
    connect(icon_, &QSystemTrayIcon::activated, this, &TrayController::iconActivated);
    window_->installEventFilter(this);
}

TrayController::~TrayController() {
    if (window_)
        window_->removeEventFilter(this);
}

void TrayController::MinimzeToTray() {
    trayBehaviour_ = true;
    if (window_->isMinimized())
        windowMinimised();
    else
        window_->showMinimized();
}

void TrayController::MinimizeToTaskbar() {
    trayBehaviour_ = false;
    window_->showMinimized();
}

bool TrayController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        if (window_->isMinimized() && !(change->oldState() & Qt::WindowMinimized)) {
            wasMaximized_ = (change->oldState() & Qt::WindowMaximized) != 0;
            // Hiding the window inside its own state change confuses some window managers: do it
            // right after.
            QTimer::singleShot(0, this, &TrayController::windowMinimised);
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayController::windowMinimised() {
    if (inTray_ || !trayBehaviour_ || !window_->isMinimized())
        return;
    // Without a notification area a hidden window could not be brought back.
    if (!trayAvailable_())
        return;
    QIcon picture = window_->windowIcon();
    if (picture.isNull())
        picture = QApplication::windowIcon();
    if (picture.isNull())
        picture = window_->style()->standardIcon(QStyle::SP_ComputerIcon);
    icon_->setIcon(picture);
    icon_->show();
    window_->hide();
    inTray_ = true;
}

void TrayController::iconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        Restore();
}

void TrayController::Restore() {
    if (!inTray_ && !window_->isMinimized())
        return;
    inTray_ = false;
    if (wasMaximized_)
        window_->showMaximized();
    else
        window_->showNormal();
    window_->raise();
    window_->activateWindow();
    if (focusOnRestore_)
        focusOnRestore_->setFocus(Qt::ActiveWindowFocusReason);
    icon_->hide();
}

} // namespace tarvik

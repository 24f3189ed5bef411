#include "gui/FreedesktopNotices.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace tarvik {

FreedesktopNoticeChannels::FreedesktopNoticeChannels(QDBusConnection bus, QSystemTrayIcon* trayIcon)
    : bus_(std::move(bus)), trayIcon_(trayIcon) {}

bool FreedesktopNoticeChannels::serviceAvailable() {
    if (!bus_.isConnected() || !bus_.interface())
        return false;
    const QString name = QString::fromUtf8(kNotificationService);
    if (bus_.interface()->isServiceRegistered(name))
        return true;
    const QDBusReply<QStringList> startable = bus_.interface()->activatableServiceNames();
    return startable.isValid() && startable.value().contains(name);
}

void FreedesktopNoticeChannels::notifyByService(const QString& title, const QString& body) {
    auto call = QDBusMessage::createMethodCall(
        QString::fromUtf8(kNotificationService), QStringLiteral("/org/freedesktop/Notifications"),
        QString::fromUtf8(kNotificationService), QStringLiteral("Notify"));
    // Application name, id to replace (none), icon, summary, body, actions, hints, timeout (the
    // server's own).
    call << QStringLiteral("Tarvik") << 0u << QStringLiteral("tarvik") << title << body << QStringList()
         << QVariantMap() << -1;
    // Not waited for: the window goes on while the desktop shows it.
    bus_.asyncCall(call);
}

void FreedesktopNoticeChannels::showTrayMessage(const QString& title, const QString& body) {
    if (!trayIcon_)
        return;
    // A balloon needs its icon shown; the tray controller hides it again when the window comes back.
    if (!trayIcon_->isVisible())
        trayIcon_->show();
    trayIcon_->showMessage(title, body, QSystemTrayIcon::Information);
}

} // namespace tarvik

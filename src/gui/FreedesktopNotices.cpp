#include "gui/FreedesktopNotices.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

namespace tarvik {

FreedesktopNoticeChannels::FreedesktopNoticeChannels(QDBusConnection bus, QSystemTrayIcon* trayIcon,
                                                     std::function<bool()> iconInUse,
                                                     std::chrono::milliseconds iconStay)
    : bus_(std::move(bus)), trayIcon_(trayIcon), iconInUse_(std::move(iconInUse)), iconStay_(iconStay) {}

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
    // A balloon needs its icon shown.
    if (!trayIcon_->isVisible()) {
        trayIcon_->show();
        QTimer::singleShot(iconStay_, trayIcon_, [icon = trayIcon_, inUse = iconInUse_] {
            if (!inUse || !inUse())
                icon->hide();
        });
    }
    trayIcon_->showMessage(title, body, QSystemTrayIcon::Information);
}

} // namespace tarvik

// The desktop's own ways of showing a notice: the freedesktop notification service on the session
// bus, and the message balloon of the program's tray icon.
#pragma once

#include "gui/DesktopNotices.h"

#include <QDBusConnection>

class QSystemTrayIcon;

namespace tarvik {

inline constexpr const char* kNotificationService = "org.freedesktop.Notifications";

class FreedesktopNoticeChannels final : public NoticeChannels {
public:
    FreedesktopNoticeChannels(QDBusConnection bus, QSystemTrayIcon* trayIcon);

    // Running, or started by the bus on the first call.
    bool serviceAvailable() override;
    void notifyByService(const QString& title, const QString& body) override;
    void showTrayMessage(const QString& title, const QString& body) override;

private:
    QDBusConnection bus_;
    QSystemTrayIcon* trayIcon_;
};

} // namespace tarvik

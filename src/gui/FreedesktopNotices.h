// The desktop's own ways of showing a notice: the freedesktop notification service on the session
// bus, and the message balloon of the program's tray icon.
#pragma once

#include "gui/DesktopNotices.h"

#include <QDBusConnection>

#include <chrono>
#include <functional>

class QSystemTrayIcon;

namespace tarvik {

inline constexpr const char* kNotificationService = "org.freedesktop.Notifications";

class FreedesktopNoticeChannels final : public NoticeChannels {
public:
    // `iconInUse`: whether the tray holds the window, whose icon must then stay. An icon shown
    // only for a message goes again after `iconStay`.
    FreedesktopNoticeChannels(QDBusConnection bus, QSystemTrayIcon* trayIcon, std::function<bool()> iconInUse,
                              std::chrono::milliseconds iconStay = std::chrono::seconds(15));

    // Running, or started by the bus on the first call.
    bool serviceAvailable() override;
    void notifyByService(const QString& title, const QString& body) override;
    void showTrayMessage(const QString& title, const QString& body) override;

private:
    QDBusConnection bus_;
    QSystemTrayIcon* trayIcon_;
    std::function<bool()> iconInUse_;
    std::chrono::milliseconds iconStay_;
};

} // namespace tarvik

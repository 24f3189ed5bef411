// The tray behaviour of the window. While it is on, a minimised window leaves the taskbar and
// shows an icon in the notification area instead; activating the icon brings the window back.
// "Minimize to System Tray" switches it on, the window's ordinary minimise command switches it off,
// and every other way of minimising follows whatever it is at that moment. A desktop without a
// notification area never loses the window: it minimises to the taskbar.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

class QWidget;

namespace tarvik {

inline constexpr const char* kTrayHint = "Tarvik Newsgroup Client";

class TrayController : public QObject {
    Q_OBJECT

public:
    // Follows `window`'s minimising from now on. `trayAvailable` says whether the desktop has a
    // notification area; the desktop is asked when it is not given.
    explicit TrayController(QWidget* window, std::function<bool()> trayAvailable = {});
    ~TrayController() override;

    void MinimzeToTray();
    // The ordinary minimise command (the system menu's or the title bar's minimise).
    void MinimizeToTaskbar();
    // Activating the icon: the window comes back in front and the icon goes.
    void Restore();

    // Where the keyboard focus goes when the window comes back from the tray.
    void setFocusOnRestore(QWidget* widget) { focusOnRestore_ = widget; }

    bool trayBehaviour() const { return trayBehaviour_; }
    bool inTray() const { return inTray_; }
    QSystemTrayIcon& icon() { return *icon_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowMinimised();
    void iconActivated(QSystemTrayIcon::ActivationReason reason);

    QWidget* window_;
    std::function<bool()> trayAvailable_;
    QSystemTrayIcon* icon_;
    // On at start: a minimise that does not come through the window's own commands goes to the tray.
    bool trayBehaviour_ = true;
    bool inTray_ = false;
    bool wasMaximized_ = false;
    QWidget* focusOnRestore_ = nullptr;
};

} // namespace tarvik

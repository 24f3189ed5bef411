// What the main window is given from outside: the profile folder, the hand-over to the GUI
// thread, and the engine parts it starts (the service login check, the download manager, the NZB
// import), each replaceable so that the window can be run against test doubles.
#pragma once

#include "core/interfaces/LoginCheck.h"
#include "core/interfaces/ManagerHold.h"
#include "core/interfaces/Prompter.h"
#include "core/settings/Profile.h"
#include "desktop/OpenRequestChannel.h"
#include "download/DownloadManager.h"
#include "gui/DesktopNotices.h"
#include "gui/QtUiDispatcher.h"
#include "postprocess/PostProcessor.h"
#include "search/MonitorList.h"
#include "search/SearchGuard.h"
#include "search/ServiceClient.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tarvik {

class MainWindow;

// What the window needs of a running download manager.
class DownloadManagerHandle : public ManagerHold {
public:
    // Asks the manager to stop; it does not wait for it.
    virtual void Terminate() = 0;
    // Whether a worker runs for the entry.
    virtual bool IsEntryRunning(const std::string&) const { return false; }
};

using DownloadManagerFactory = std::function<std::shared_ptr<DownloadManagerHandle>(DownloadManagerConfig)>;

// Starts the worker that verifies, repairs and unpacks finished releases; the program adds the
// archive unpacker to the configuration.
using PostProcessorFactory =
    std::function<std::shared_ptr<postprocess::PostProcessor>(postprocess::PostProcessorConfig)>;

// The window's import of one NZB file (login check, rows, messages).
using NzbImportFunction = std::function<void(MainWindow& window, const std::string& path)>;

// How long the queue waits after a change before it is saved.
inline constexpr std::chrono::milliseconds kQueueSaveDelay{3000};

struct MainWindowServices {
    explicit MainWindowServices(Profile where) : profile(std::move(where)) {}

    Profile profile;
    // Workers hand their steps to the window through it; it must outlive every worker. Made by the
    // window when not given.
    std::shared_ptr<QtUiDispatcher> ui;
    // The window's `Authenticator`, made at start-up. Without it every login check fails.
    std::function<std::unique_ptr<LoginCheck>(const Profile&)> makeAuthenticator;
    // Starts a download manager. Without it "Download" starts nothing.
    DownloadManagerFactory startDownloadManager;
    // Starts the post-processing of finished releases. Without it releases stay as downloaded.
    PostProcessorFactory startPostProcessor;
    // Without it the window imports with the engine's own NZB import.
    NzbImportFunction importNzbFile;
    // Message boxes unless given (tests answer them themselves).
    std::unique_ptr<Prompter> prompter;
    // The file-open dialog of "Import NZB" unless given; an empty name when cancelled.
    std::function<QString(QWidget* parent)> chooseNzbFile;
    std::chrono::milliseconds queueSaveDelay = kQueueSaveDelay;
    // The time of day the Search Area spaces its searches by; the clock unless given.
    std::function<TimeOfDay()> timeOfDay;
    DownloadTiming downloadTiming;
    // The monitors' refresh: its interval, and the pause in front of each monitor's turn.
    std::chrono::milliseconds monitorInterval = kMonitorInterval;
    std::chrono::milliseconds monitorRefreshWait = kMonitorRefreshWait;
    // Hands files, folders and web pages to the desktop; QDesktopServices unless given.
    std::function<void(const QUrl&)> openUrl;
    // Whether the desktop has a notification area; the desktop is asked unless given.
    std::function<bool()> trayAvailable;
    // Where desktop notices go; the session bus's notification service or the tray icon unless given.
    std::unique_ptr<NoticeChannels> noticeChannels;
    // The update check of the start-up, and the time limits of its request.
    bool checkLatestVersion = true;
    ServiceClientOptions versionCheckLimits;
    // The profile's window lock, taken by the program before it opened the window; the window
    // takes it itself when not given. Whoever holds it receives the files other starts open.
    std::optional<WindowLock> windowLock;
    // Files given on the command line: opened after the start-up as if another start had sent them.
    std::vector<std::string> openAtStart;
};

} // namespace tarvik

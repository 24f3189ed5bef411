// Desktop notices: which way a notice goes, the real call on a session bus, and the Download
// Area's speed, time left and notices while the manager runs.
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/tables/QueueStatus.h"
#include "gui/DesktopNotices.h"
#include "gui/DownloadWatch.h"
#include "gui/FreedesktopNotices.h"
#include "gui/GridFooter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

namespace tarvik::test {
namespace {

// Each case checks both the route tell() returns and what the recording channels got: nothing
// while the window is active or the switch is off, whether or not a service exists; otherwise the
// service when present, else the tray.
TEST(DesktopNoticesTest, ANoticeGoesToTheServiceOrTheTrayAndNeverWhileTheWindowIsActive) {
    struct Case {
        const char* what;
        bool switchedOn;
        bool windowActive;
        bool service;
        NoticeRoute route;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"service", true, false, true, NoticeRoute::Service, {"service: Title: Body"}},
        {"no service: the tray", true, false, false, NoticeRoute::TrayMessage, {"tray: Title: Body"}},
        {"window active", true, true, true, NoticeRoute::None, {}},
        {"window active, no service", true, true, false, NoticeRoute::None, {}},
        {"switched off", false, false, true, NoticeRoute::None, {}},
        {"switched off, no service", false, false, false, NoticeRoute::None, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recorder for each case, so nothing sent in one case shows in the next.
        RecordingNoticeChannels channels;
        channels.service = c.service;
        // The lambdas capture c by reference and are read when tell() runs.
        DesktopNotices notices(
            channels, [&] { return c.windowActive; }, [&] { return c.switchedOn; });
        EXPECT_EQ(notices.tell(QStringLiteral("Title"), QStringLiteral("Body")), c.route);
        EXPECT_EQ(channels.sent, c.sent);
    }
}

// Stands in for the desktop's notification service on a private session bus.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One entry per Notify call, its fields joined with '|'.
    QStringList received;

public slots:
    // ExportAllSlots puts this slot on the bus under the interface named by Q_CLASSINFO; actions
    // and hints are kept only as counts.
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        received << QStringList{app,
                                QString::number(replaces),
                                icon,
                                summary,
                                body,
                                QString::number(actions.size()),
                                QString::number(hints.size()),
                                QString::number(timeout)}
                        .join(QLatin1Char('|'));
        // The notice id handed back to the caller.
        return 1;
    }
};

// Starts a private dbus-daemon and takes its address from the first line it prints; the address
// stays empty when no daemon executable is found or it does not start and print within 10 seconds,
// and the test skips then.
class SessionBus {
public:
    SessionBus() {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return;
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address")});
        if (!daemon_.waitForStarted(10000) || !daemon_.waitForReadyRead(10000))
            return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~SessionBus() {
        daemon_.kill();
        daemon_.waitForFinished(10000);
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

TEST(DesktopNoticesTest, TheNoticeReachesTheNotificationServiceOnTheSessionBus) {
    SessionBus bus;
    if (bus.address().isEmpty())
        GTEST_SKIP() << "no dbus-daemon to start a session bus with";
    {
        // Two named connections to the same bus: one sends, the other plays the desktop, so the
        // sender can watch the service name appear once the desktop registers it.
        auto sender = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tarvik-notice-sender"));
        auto desktop = QDBusConnection::connectToBus(bus.address(), QStringLiteral("tarvik-notice-desktop"));
        ASSERT_TRUE(sender.isConnected());
        ASSERT_TRUE(desktop.isConnected());
        FreedesktopNoticeChannels channels(sender, nullptr, {});
        EXPECT_FALSE(channels.serviceAvailable()) << "nothing serves notices yet";

        NotificationServer server;
        ASSERT_TRUE(desktop.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(desktop.registerService(QString::fromUtf8(kNotificationService)));
        EXPECT_TRUE(channels.serviceAvailable());
        channels.notifyByService(QStringLiteral("Download done"), QString::fromUtf8(kQueueDoneNotice));
        // Polls while running the event loop, up to 10 seconds, since the call reaches the server
        // through the bus and not at once.
        QTRY_COMPARE_WITH_TIMEOUT(server.received.size(), 1, 10000);
        // Expected fields: app "Tarvik", replaces 0, icon "tarvik", summary, body, 0 actions, 0
        // hints, timeout -1.
        EXPECT_EQ(server.received.front().toStdString(),
                  "Tarvik|0|tarvik|Download done|The download queue is done.|0|0|-1");
        // The inner block ends here, so the connection objects are gone before the named
        // connections are closed below.
        desktop.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("tarvik-notice-sender"));
    QDBusConnection::disconnectFromBus(QStringLiteral("tarvik-notice-desktop"));
}

// The icon shown for a message stayed in the tray after the window had come back.
TEST(DesktopNoticesTest, AnIconShownForAMessageGoesAgainUnlessTheTrayHoldsTheWindow) {
    for (bool inTray : {false, true}) {
        SCOPED_TRACE(inTray ? "window in the tray" : "window shown");
        QSystemTrayIcon icon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
        // A connection that was never connected leaves only the tray. The icon is hidden after a 1
        // ms delay, unless the predicate says the tray holds the window.
        FreedesktopNoticeChannels channels(
            QDBusConnection(QStringLiteral("no bus")), &icon, [&] { return inTray; },
            std::chrono::milliseconds(1));
        channels.showTrayMessage(QStringLiteral("Download done"), QString::fromUtf8(kQueueDoneNotice));
        EXPECT_TRUE(icon.isVisible());
        // A later timer runs after the icon's.
        bool later = false;
        // Queued after the icon's 1 ms timer and due later, so once `later` is true the icon's
        // timer has already run.
        QTimer::singleShot(20, [&later] { later = true; });
        QTRY_VERIFY_WITH_TIMEOUT(later, 5000);
        EXPECT_EQ(icon.isVisible(), inTray);
    }
}

class DownloadWatchTest : public WindowTest {
protected:
    void setRow(std::size_t row, QueueState state, std::int32_t progress) {
        auto& queue = window_->queueTable();
        queue.setField(row, QueueRecord::fStatus, StatusText(state));
        queue.setField(row, QueueRecord::fProgress, std::int64_t{progress});
    }
    // The note text of the Download Area footer, where speed and time left appear.
    QString pace() { return find<GridFooter>("cxGrid2Footer")->noteText(); }
};

TEST_F(DownloadWatchTest, TheFooterShowsSpeedAndTimeLeftAndTheDesktopHearsOfFailuresAndTheEnd) {
    open();
    auto& queue = window_->queueTable();
    // Row 3 has already failed before the watch starts, so it must never be told.
    queue.append(QueueRow("1", StatusText(QueueState::Downloading), 1000));
    queue.append(QueueRow("2", StatusText(QueueState::Enqueued), 500));
    queue.append(QueueRow("3", StatusText(QueueState::ErrorInDownload), 100));
    auto& watch = window_->downloadWatch();
    watch.start();
    const auto t0 = QueueThroughput::Clock::now();
    // The first look has no earlier sample, so the speed is 0 and the time left is unknown.
    watch.look(t0);
    EXPECT_EQ(pace().toStdString(), "0 KB/s, --:--:-- left");
    setRow(0, QueueState::Downloading, 2500);
    watch.look(t0 + std::chrono::seconds(1));
    EXPECT_EQ(pace().toStdString(), "250 KB/s, 0:00:05 left");
    EXPECT_EQ(notices_->sent, std::vector<std::string>{}) << "a failure from before the start is not news";

    setRow(1, QueueState::CorruptWithReason, 0);
    // A server's reply may be a worker's step on the way to the next server, until nothing is coming.
    queue.append(QueueRow("4", "430 No Such Article", 100));
    // Two looks, yet the corrupt row is told only once; the row holding a server reply is not told
    // yet.
    watch.look(t0 + std::chrono::seconds(2));
    watch.look(t0 + std::chrono::seconds(3));
    EXPECT_EQ(notices_->sent, std::vector<std::string>{"tray: Download failed: Subject 2\nCorrupt - "});
    // With row 0 complete nothing more is coming, so this look tells the reply row as failed, then
    // the end of the queue.
    setRow(0, QueueState::Complete, ProgressComplete);
    watch.look(t0 + std::chrono::seconds(4));
    EXPECT_EQ(notices_->sent,
              (std::vector<std::string>{"tray: Download failed: Subject 2\nCorrupt - ",
                                        "tray: Download failed: Subject 4\n430 No Such Article",
                                        "tray: Download done: The download queue is done."}));
    // The watch leaves the row's status as it found it.
    EXPECT_EQ(window_->queueTable().at(0).Status, StatusText(QueueState::Complete));

    // Once the manager has ended, the footer says nothing of a speed.
    window_->DownloadManagerTerminated();
    EXPECT_TRUE(pace().isEmpty());
}

// A release whose repair or unpack failed is told once, by its name and state, however many of its
// entries carry the state; one that failed before the start is not news.
TEST_F(DownloadWatchTest, AReleaseThatFailsIsToldOnce) {
    open();
    auto& queue = window_->queueTable();
    for (const char* id : {"1", "2", "3"}) {
        queue.append(QueueRow(id, StatusText(QueueState::Complete), 100));
        queue.setField(queue.count() - 1, QueueRecord::fImportFile, std::string("/nzb/Holiday.Pictures.nzb"));
    }
    queue.append(QueueRow("4", StatusText(QueueState::Complete), 100));
    queue.setField(3, QueueRecord::fImportFile, std::string("/nzb/Old.nzb"));
    queue.setField(3, QueueRecord::fRelease, std::string("Encrypted archive: password needed"));
    auto& watch = window_->downloadWatch();
    watch.start();
    // "Repairing 40%" is a release still at work, not a failure, so the first look sends nothing.
    for (std::size_t row = 0; row < 3; ++row)
        queue.setField(row, QueueRecord::fRelease, std::string("Repairing 40%"));
    watch.look(QueueThroughput::Clock::now());
    EXPECT_TRUE(notices_->sent.empty());
    for (std::size_t row = 0; row < 3; ++row)
        queue.setField(row, QueueRecord::fRelease, std::string("Not repairable: 7 blocks short"));
    // Three entries share one import file, yet one notice is sent, named after the file without
    // its folder and ".nzb"; row 3 had failed before the start.
    watch.look(QueueThroughput::Clock::now());
    watch.look(QueueThroughput::Clock::now());
    EXPECT_EQ(notices_->sent, std::vector<std::string>{
                                  "tray: Release failed: Holiday.Pictures\nNot repairable: 7 blocks short"});
}

TEST_F(DownloadWatchTest, TheSettingsSwitchTurnsTheNoticesOff) {
    open();
    {
        // The switch is saved off before watch.start(), so the failure that follows sends nothing.
        SettingsStore store(profile_.settingsFile());
        store.settings().DesktopNotices = false;
        store.SaveSettings();
    }
    window_->queueTable().append(QueueRow("1", StatusText(QueueState::Downloading), 1000));
    auto& watch = window_->downloadWatch();
    watch.start();
    setRow(0, QueueState::ErrorInDownload, 0);
    watch.look(QueueThroughput::Clock::now());
    EXPECT_TRUE(notices_->sent.empty());
}

} // namespace
} // namespace tarvik::test

#include "DesktopNoticesTest.moc"

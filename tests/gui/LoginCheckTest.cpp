// The service login check in front of the window's guarded commands: it waits for the service in
// the background while the window goes on working, and a service that cannot be asked is named in
// the status line, apart from an account the service refuses.
#include "GuiTestSupport.h"

#include "gui/MonitorCommands.h"
#include "gui/PictureButton.h"
#include "gui/SearchAreaCommands.h"
#include "gui/StatusLineLabel.h"
#include "support/CannedHttpServer.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

class LoginCheckTest : public WindowTest {
protected:
    std::string status(const char* line) { return find<StatusLineLabel>(line)->text().toStdString(); }
    void pointSettingsAt(const std::string& url, bool accountAccepted = true) {
        serviceUrl_ = url;
        useAccount(accountAccepted);
    }
    std::string closedPort() const { return "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()); }
};

// A service that takes the connection and never answers: before, the window froze for the whole
// time limit and then called the account wrong.
TEST_F(LoginCheckTest, ASilentServiceKeepsTheWindowWorkingAndIsNamedInTheStatusLine) {
    CannedHttpServer silent{std::string{}};
    loginLimits_.totalTimeout = 1500ms;
    open();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    pointSettingsAt(silent.url());
    find<QLineEdit>("SearchEdit")->setText(QStringLiteral("linux iso"));

    int ticksDuringCheck = 0;
    bool hourglass = false;
    std::optional<std::size_t> requestsAfterSecondClick;
    QTimer pulse;
    pulse.setInterval(10);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        if (silent.requests().empty())
            return;
        ++ticksDuringCheck;
        window_->update();
        hourglass = hourglass || (QApplication::overrideCursor() &&
                                  QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        // The person presses Search again while the first check waits: nothing else starts.
        if (ticksDuringCheck == 3) {
            click("SearchButton");
            QTest::qWait(100);
            requestsAfterSecondClick = silent.requests().size();
        }
    });
    pulse.start();
    click("SearchButton");
    pulse.stop();

    EXPECT_GE(ticksDuringCheck, 4) << "events were not handled while the check waited";
    EXPECT_TRUE(hourglass);
    EXPECT_EQ(requestsAfterSecondClick, std::optional<std::size_t>(1));
    EXPECT_EQ(status("StatusBar1"), "Index Service Unavailable: timed out");
    EXPECT_TRUE(prompter_->messages.empty()) << ::testing::PrintToString(prompter_->messages);
    EXPECT_TRUE(window_->searchArea().SearchIdle()) << "no search may start";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(silent.requests().size(), 1u);
}

// Every guarded command of the window tells a service that is down (at once, in the status line of
// its area) apart from an account the service refuses ("Not Authenticated!" box).
TEST_F(LoginCheckTest, EveryGuardedCommandTellsAServiceThatIsDownFromARefusedAccount) {
    open();
    chosenNzb_ =
        QString::fromStdString(WriteNzb(dir_.path(), "post.nzb", "Post \"a.bin\"", 1700000000).string());
    find<QLineEdit>("SearchEdit")->setText(QStringLiteral("linux iso"));
    const struct {
        const char* command;
        std::function<void()> run;
        const char* statusLine;
    } commands[] = {
        {"Search", [&] { click("SearchButton"); }, "StatusBar1"},
        {"Monitor", [&] { click("MonitorButton"); }, "StatusBar1"},
        {"Import NZB", [&] { window_->Import1Click(); }, "StatusBar1"},
        {"Download", [&] { click("DownloadSpeedButton"); }, "StatusBar2"},
    };
    for (const auto& c : commands) {
        for (bool down : {true, false}) {
            for (const char* line : {"StatusBar1", "StatusBar2"})
                find<StatusLineLabel>(line)->setStatusText("");
            prompter_->messages.clear();
            if (down)
                pointSettingsAt(closedPort());
            else
                pointSettingsAt(service_.url(), false);
            c.run();
            EXPECT_EQ(status(c.statusLine), down ? "Index Service Unavailable: no connection" : "")
                << c.command;
            EXPECT_EQ(prompter_->messages,
                      down ? std::vector<std::string>{} : std::vector<std::string>{NotAuthenticatedMessage})
                << c.command;
        }
    }
    EXPECT_TRUE(window_->searchArea().SearchIdle());
    EXPECT_EQ(window_->monitors().MonitorList().Count(), 0u);
    EXPECT_TRUE(window_->queueTable().empty());
    EXPECT_EQ(managerStarts_, 0);
}

// At start-up the queue stays unread either way; the reason shows where the queue would be.
TEST_F(LoginCheckTest, AtStartUpAServiceThatIsDownIsNamedInsteadOfTheAccount) {
    serviceUrl_ = closedPort();
    open();
    EXPECT_EQ(status("StatusBar2"), "Index Service Unavailable: no connection");
    EXPECT_TRUE(prompter_->messages.empty()) << ::testing::PrintToString(prompter_->messages);
    EXPECT_FALSE(window_->acceptsDroppedFiles());
}

} // namespace
} // namespace tarvik::test

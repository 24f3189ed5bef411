// The Download Area with the engine's download manager running against a news server on loopback.
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/threads/BackgroundThreads.h"
#include "gui/LedLabel.h"
#include "support/NntpTestServer.h"
#include "support/YEncPost.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QTableView>
#include <QUrl>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

const std::string kGroup = "alt.binaries.test";

class RunningManagerTest : public WindowTest {
protected:
    void SetUp() override {
        server_.addGroup(kGroup);
        useNewsServer(server_.host(), server_.port(), downloads_);
        std::filesystem::create_directories(downloads_);
        engineManager_ = true;
        open(true);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void TearDown() override {
        closeWindow();
        // Closing asks the manager and its workers to stop; none may be left running.
        EXPECT_TRUE(BackgroundThreads::waitForAll(std::chrono::seconds(10)));
    }
    void dropOnWindow(const std::filesystem::path& file) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
        QDragEnterEvent enter(QPoint(100, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_.get(), &enter);
        QDropEvent drop(QPointF(100, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window_.get(), &drop);
        // The import runs from the event loop once the drop has been answered.
        QCoreApplication::processEvents();
    }
    std::string status(std::size_t row) const { return window_->queueTable().at(row).Status; }

    NntpTestServer server_;
    std::filesystem::path downloads_ = dir_ / "downloads";
};

// Why the news server could not be used shows in the Download Area's status line.
TEST_F(RunningManagerTest, AServerThatCannotBeOpenedIsNamedInTheStatusLine) {
    server_.setGreeting(502);
    click("DownloadSpeedButton");
    auto* line = window_->findChild<QLabel*>(QStringLiteral("StatusBar2"));
    ASSERT_NE(line, nullptr);
    const QString expected =
        QString::fromStdString("News server 1 (" + server_.host() +
                               ") could not be used: Connection explicitly refused by NNTP server.");
    EXPECT_TRUE(runUntil([&] { return line->text() == expected; })) << line->text().toStdString();
}

TEST_F(RunningManagerTest, AnNzbDroppedOnTheWindowDownloadsToComplete) {
    const std::string original = RandomBytes(3000, 61);
    const auto nzb =
        dir_.write("picture.nzb", MakeNzb({server_.postFile(kGroup, "picture.bin", original, 1000)}));
    dropOnWindow(nzb);
    ASSERT_EQ(window_->queueTable().count(), 1u);
    click("DownloadSpeedButton");
    ASSERT_NE(window_->downloadManager(), nullptr);
    // The worker writes its last fields one by one; once it has ended only the manager runs.
    ASSERT_TRUE(runUntil([&] { return status(0) == "Complete" && BackgroundThreads::count() == 1; }))
        << status(0);

    const auto& row = window_->queueTable().at(0);
    EXPECT_EQ(row.Progress, ProgressComplete);
    EXPECT_EQ(row.Filename, "picture.bin");
    EXPECT_EQ(ReadFileOrEmpty(downloads_ / kGroup / "picture.bin"), original);
    auto* grid = find<QTableView>("cxGrid2");
    EXPECT_EQ(
        grid->model()->index(0, ColumnOfField(QueueGridColumns(), QueueRecord::fProgress)).data().toInt(),
        ProgressComplete);
    auto* lamp = find<LedLabel>("LEDLabel1");
    EXPECT_TRUE(lamp->isLit());
    EXPECT_EQ(lamp->color(), LedLabel::LedColor::Green);
}

TEST_F(RunningManagerTest, DownloadPressedTwiceKeepsTheOneManager) {
    click("DownloadSpeedButton");
    auto* first = window_->downloadManager();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(runUntil([&] { return find<LedLabel>("LEDLabel1")->color() == LedLabel::LedColor::Green; }));
    const int connections = server_.connectionCount();
    click("DownloadSpeedButton");
    runUntil([] { return false; }, 300);
    EXPECT_EQ(window_->downloadManager(), first);
    EXPECT_EQ(managerStarts_, 1);
    EXPECT_EQ(server_.connectionCount(), connections);
}

TEST_F(RunningManagerTest, AManagerWithoutServersEndsAndTheNextDownloadStartsAnother) {
    {
        SettingsStore store(profile_.settingsFile());
        store.settings().Servers[0].Hostname.clear();
        store.SaveSettings();
    }
    click("DownloadSpeedButton");
    ASSERT_TRUE(runUntil([&] { return window_->downloadManager() == nullptr; }));
    auto* lamp = find<LedLabel>("LEDLabel1");
    EXPECT_TRUE(lamp->isLit());
    EXPECT_EQ(lamp->color(), LedLabel::LedColor::Red);
    click("DownloadSpeedButton");
    EXPECT_EQ(managerStarts_, 2);
}

// Without a server the manager ends by itself; its end notice runs in the event loop of the repair
// prompt, while the import holds the manager, and lets the window forget it. The import must still
// release a manager that is sound (under AddressSanitizer a freed one aborts the test).
TEST_F(RunningManagerTest, AManagerThatEndsWhileTheImportAsksIsReleasedSoundly) {
    {
        SettingsStore store(profile_.settingsFile());
        store.settings().Servers[0].Hostname.clear();
        store.SaveSettings();
    }
    const auto broken =
        dir_.write("broken.nzb", "<nzb><file subject=\"Tom & Jerry\" date=\"1\"></file></nzb>\n");
    bool endedWhileAsked = false;
    prompter_->whileAsking = [&] {
        endedWhileAsked = runUntil([&] { return window_->downloadManager() == nullptr; }, 10000);
    };
    // Straight calls, so that no event runs between the start of the manager and the import.
    window_->DownloadSpeedButtonClick();
    ASSERT_NE(window_->downloadManager(), nullptr);
    window_->ImportNzbFile(broken.string());
    EXPECT_TRUE(endedWhileAsked);
    EXPECT_EQ(prompter_->questions,
              (std::vector<std::string>{"The file is not properly encoded. Would you like to encode now?"}));
    EXPECT_EQ(prompter_->messages, (std::vector<std::string>{"Encoding cancelled!"}));
    EXPECT_EQ(window_->downloadManager(), nullptr);
    click("DownloadSpeedButton");
    EXPECT_EQ(managerStarts_, 2);
}

TEST_F(RunningManagerTest, TheManagerCarriesOutTheRequestsOfTheRows) {
    // Rows that are not "Enqueued" never start, so only the requests act on them.
    for (const char* id : {"1", "2", "3", "4"})
        window_->queueTable().append(QueueRow(id, "Stopped"));
    click("DownloadSpeedButton");
    selectQueueRows({0});
    click("PauseDownloadButton");
    selectQueueRows({1});
    click("ResumeDownloadButton");
    selectQueueRows({2});
    click("CancelDownloadButton");
    selectQueueRows({3});
    click("ClearSelectedButton");
    EXPECT_EQ(status(3), "Clearing") << "the manager deletes the row at its next round";
    ASSERT_TRUE(runUntil([&] { return window_->queueTable().count() == 3 && status(0) == "Paused"; }));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Paused", "Resumed", "Stopped"}));
}

TEST_F(RunningManagerTest, ClearAllStopsTheRunningWorkers) {
    server_.postFile(kGroup, "slow.bin", std::string(60000, 'x'), {"slow.1@example"});
    server_.setBodyPace(500, std::chrono::milliseconds(20));
    auto row = QueueRow("77", "Enqueued");
    row.ImportFile = "slow.nzb";
    row.Segments = "slow.1@example\r\n";
    row.AvailableSegments = row.TotalSegments = 1;
    row.NewsGroups = kGroup;
    window_->queueTable().append(row);
    click("DownloadSpeedButton");
    ASSERT_TRUE(runUntil([&] { return status(0) == "Downloading"; })) << status(0);
    click("ClearMessageIDButton");
    EXPECT_TRUE(window_->queueTable().empty());
    // Only the manager itself is left running once its next round has stopped the worker.
    EXPECT_TRUE(runUntil([] { return BackgroundThreads::count() == 1; }, 10000))
        << BackgroundThreads::count();
    EXPECT_FALSE(std::filesystem::exists(downloads_ / kGroup / "slow.bin"));
}

} // namespace
} // namespace tarvik::test

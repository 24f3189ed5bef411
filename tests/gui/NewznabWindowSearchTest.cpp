// The window's Search Area on a newznab indexer (the real tarvik-indexd): releases in the grid,
// and what the indexer answers instead of releases in the status line.
#include "GuiTestSupport.h"
#include "core/settings/Settings.h"
#include "gui/SearchAreaCommands.h"
#include "gui/StatusLineLabel.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

class NewznabWindowSearch : public WindowTest {
protected:
    void SetUp() override {
        service_.addUser("indexer-member", "pw");
        auto made = service_.run({"api-key", "indexer-member"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        key_ = made.out.substr(0, made.out.find_first_of("\r\n"));
        NzbFileSpec iso;
        iso.subject = "Debian 12 netinst \"debian-12.iso\" yEnc (1/1)";
        iso.date = 1700000000;
        iso.groups = {"alt.binaries.cd.image.linux"};
        iso.segments = {{1, 4096, "iso1@example"}};
        service_.addNzb(MakeNzb({iso}));
        NzbFileSpec tools;
        tools.subject = "Debian 12 tools \"debian-tools.tar\" yEnc (1/1)";
        tools.poster = "other@example";
        tools.date = 1700100000;
        tools.groups = {"alt.binaries.cd.image.linux"};
        tools.segments = {{1, 2048, "tools1@example"}};
        service_.addNzb(MakeNzb({tools}));
    }

    // Queues a grid row at the end (the button) or the head (the menu's "Download Items First")
    // and waits until its NZB file is fetched.
    void queueRow(int row, bool first) {
        find<QTableView>("cxGrid1")->selectRow(row);
        if (first)
            find<QAction>("DownloadItemsFirst1")->trigger();
        else
            click("GrabMsgIDButton");
        QElapsedTimer clock;
        clock.start();
        while (status().find(" queued") == std::string::npos && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    int rowOf(const std::string& subjectPart) {
        const auto& results = window_->resultTable();
        for (std::size_t i = 0; i < results.count(); ++i)
            if (results.at(i).Subject.find(subjectPart) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }

    void useIndexer(const std::string& apiKey) {
        SettingsStore store(profile_.settingsFile());
        store.settings().ServiceKind = std::string(kServiceKindNewznab);
        store.settings().ServiceURL = service_.url();
        store.settings().ApiKey = apiKey;
        store.SaveSettings();
    }

    void search(const std::string& words) {
        clock_ += std::chrono::seconds(20); // searches are held 15 seconds apart
        auto* edit = find<QLineEdit>("SearchEdit");
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, QString::fromStdString(words));
        QTest::keyClick(edit, Qt::Key_Return);
        QElapsedTimer clock;
        clock.start();
        while (!window_->searchArea().SearchIdle() && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(window_->searchArea().SearchIdle());
    }

    std::string status() { return find<StatusLineLabel>("StatusBar1")->text().toStdString(); }

    std::string key_;
};

TEST_F(NewznabWindowSearch, ReleasesFillTheGridAndAWrongKeyIsNamedInTheStatusLine) {
    open(true);
    useIndexer(key_);
    search("netinst");
    ASSERT_EQ(window_->resultTable().count(), 1u);
    const auto& row = window_->resultTable().rows().front().record;
    EXPECT_EQ(row.Subject, "debian-12");
    EXPECT_EQ(row.Newsgroups, "alt.binaries.cd.image.linux");
    EXPECT_EQ(row.FileSize, 4);
    EXPECT_EQ(row.Date, "2023-11-14 22:13:20");

    useIndexer(std::string(32, '0'));
    search("debian");
    EXPECT_EQ(window_->resultTable().count(), 0u);
    EXPECT_NE(status().find("wrong API key"), std::string::npos) << status();
    EXPECT_EQ(status().find("Not Authenticated"), std::string::npos) << status();
    EXPECT_EQ(status().find(std::string(32, '0')), std::string::npos) << "the key is not shown";
}

// A release is queued by its NZB file, fetched from the indexer that listed it: its files become
// entries with their message-ids, at the end or, with "download first", at the head.
TEST_F(NewznabWindowSearch, QueueingAReleaseFetchesItsNzbAndQueuesItsFiles) {
    open(true);
    useIndexer(key_);
    search("debian");
    ASSERT_EQ(window_->resultTable().count(), 2u);

    queueRow(rowOf("debian-12"), false);
    EXPECT_EQ(status(), "1 release queued: 1 file added, 0 already queued");
    ASSERT_EQ(window_->queueTable().count(), 1u);
    const auto first = window_->queueTable().at(0);
    EXPECT_NE(first.Subject.find("debian-12.iso"), std::string::npos) << first.Subject;
    EXPECT_EQ(first.Status, "Enqueued");
    EXPECT_NE(first.Segments.find("iso1@example"), std::string::npos) << first.Segments;

    queueRow(rowOf("debian-tools"), true);
    ASSERT_EQ(window_->queueTable().count(), 2u);
    EXPECT_NE(window_->queueTable().at(0).Subject.find("debian-tools.tar"), std::string::npos);

    // Queued again, its file is known: nothing is added twice.
    queueRow(rowOf("debian-12"), false);
    EXPECT_EQ(status(), "1 release queued: 0 files added, 1 already queued");
    EXPECT_EQ(window_->queueTable().count(), 2u);
}

// Auto-download takes releases as the buttons do, by their NZB files: at the search, at a
// monitor's first search and at its refreshes, each release once.
TEST_F(NewznabWindowSearch, AutoDownloadAndMonitorsQueueReleasesByTheirNzb) {
    monitorInterval_ = std::chrono::milliseconds(300);
    monitorRefreshWait_ = std::chrono::milliseconds(20);
    open(true);
    useIndexer(key_);
    auto* timer = find<QTimer>("Timer1");
    timer->stop();
    find<QCheckBox>("AutoDownloadCheckBox")->setChecked(true);
    search("netinst");
    ASSERT_EQ(window_->queueTable().count(), 1u);

    // A monitor on other words queues what it finds, then what appears later.
    clock_ += std::chrono::seconds(20);
    find<QLineEdit>("SearchEdit")->setText("tools");
    click("MonitorButton");
    QElapsedTimer clock;
    clock.start();
    while (window_->queueTable().count() < 2u && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(window_->queueTable().count(), 2u);

    NzbFileSpec later;
    later.subject = "Debian 12 tools update \"tools-update.tar\" yEnc (1/1)";
    later.poster = "third@example";
    later.date = 1700200000;
    later.segments = {{1, 1024, "update1@example"}};
    service_.addNzb(MakeNzb({later}));
    timer->start();
    clock.restart();
    while (window_->queueTable().count() < 3u && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(window_->queueTable().count(), 3u);
    EXPECT_NE(window_->queueTable().at(2).Subject.find("tools-update.tar"), std::string::npos);
    // Later refreshes find the releases queued and fetch nothing again.
    QTest::qWait(800);
    EXPECT_EQ(window_->queueTable().count(), 3u);
}

} // namespace
} // namespace tarvik::test

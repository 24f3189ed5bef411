// The window's Search Area on a newznab indexer (the real tarvik-indexd): releases in the grid,
// and what the indexer answers instead of releases in the status line.
#include "GuiTestSupport.h"
#include "core/settings/Settings.h"
#include "gui/SearchAreaCommands.h"
#include "gui/StatusLineLabel.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTableView>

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
    search("debian");
    ASSERT_EQ(window_->resultTable().count(), 1u);
    const auto& row = window_->resultTable().rows().front().record;
    EXPECT_EQ(row.Subject, "debian-12");
    EXPECT_EQ(row.Newsgroups, "alt.binaries.cd.image.linux");
    EXPECT_EQ(row.FileSize, 4);
    EXPECT_EQ(row.Date, "2023-11-14 22:13:20");

    // Queued as an entry of the index service it would fetch another file or none.
    find<QTableView>("cxGrid1")->selectRow(0);
    click("GrabMsgIDButton");
    EXPECT_TRUE(window_->queueTable().empty());
    EXPECT_EQ(status(), kNewznabQueueingRefusal);

    useIndexer(std::string(32, '0'));
    search("debian");
    EXPECT_EQ(window_->resultTable().count(), 0u);
    EXPECT_NE(status().find("wrong API key"), std::string::npos) << status();
    EXPECT_EQ(status().find("Not Authenticated"), std::string::npos) << status();
    EXPECT_EQ(status().find(std::string(32, '0')), std::string::npos) << "the key is not shown";
}

} // namespace
} // namespace tarvik::test

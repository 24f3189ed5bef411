// The whole road in the window: words typed, Enter, the results with their marks, "Download Items
// Last", "Download", and the files from a real news server on disk byte for byte.
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/threads/BackgroundThreads.h"
#include "gui/SearchAreaCommands.h"
#include "search/MarkPictures.h"
#include "support/LocalInn.h"

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTableView>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

class SearchEndToEnd : public WindowTest {
protected:
    // Posts two files, finds them by their run's word through the index service (over its own
    // protocol or over newznab), queues what was found and downloads it.
    void searchQueueAndDownload(bool overNewznab);

    TempDir posts_;
};

void SearchEndToEnd::searchQueueAndDownload(bool overNewznab) {
    const auto postError = PostFilesToLocalInn(posts_.path(), 2, 1800000);
    ASSERT_EQ(postError, "");
    if (overNewznab) {
        // An indexer knows posts from the news server's headers, as the scanner reads them.
        auto scanned = service_.run({"scan", "--server", "127.0.0.1:" + std::to_string(InnAuthReaderPort),
                                     "--user", InnUser, "--password-stdin", InnGroup},
                                    InnPassword + "\n");
        ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;
    } else {
        service_.addNzb(ReadFileOrEmpty(posts_ / "post.nzb"));
    }
    // Posts are named tarvik-test-RUN-NN.bin; the run's own word finds just them.
    std::string run;
    for (const auto& original : std::filesystem::directory_iterator(posts_ / "originals"))
        run = original.path().filename().string().substr(12, 12);
    ASSERT_EQ(run.size(), 12u);

    useAccount(true);
    UseLocalInn(profile_.settingsFile(), 4);
    const auto downloads = dir_ / "downloads";
    std::filesystem::create_directories(downloads);
    {
        SettingsStore store(profile_.settingsFile());
        store.settings().DownloadDirectory = downloads.string();
        store.SaveSettings();
    }
    engineManager_ = true;
    open(true);
    if (overNewznab) {
        auto made = service_.run({"api-key", kAccount});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        SettingsStore store(profile_.settingsFile());
        store.settings().ServiceKind = std::string(kServiceKindNewznab);
        store.settings().ApiKey = made.out.substr(0, made.out.find_first_of("\r\n"));
        store.SaveSettings();
    }
    window_->resize(900, 640);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));

    auto* edit = find<QLineEdit>("SearchEdit");
    edit->setFocus();
    QTest::keyClicks(edit, QString::fromStdString("tarvik test " + run));
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return window_->searchArea().SearchIdle(); }, 30000));
    ASSERT_EQ(window_->resultTable().count(), 2u);
    for (const auto& row : window_->resultTable().rows())
        EXPECT_EQ(row.record.Image, CompleteMarkPicture());

    // What the person sees after the search, for a look by eye.
    const auto shots = std::filesystem::path(TARVIK_BINARY_DIR) / "screenshots";
    const std::string prefix = overNewznab ? "newznab-" : "";
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(
        window_->grab().save(QString::fromStdString((shots / (prefix + "search-area.png")).string())));

    auto* results = find<QTableView>("cxGrid1");
    results->selectAll();
    click("GrabMsgIDButton");
    // A release's files come from its NZB file, fetched in the background.
    ASSERT_TRUE(runUntil([&] { return window_->queueTable().count() == 2u; }, 30000));
    click("DownloadSpeedButton");
    ASSERT_TRUE(runUntil(
        [&] {
            const auto s = statuses();
            return std::all_of(s.begin(), s.end(), [](const std::string& t) { return t == "Complete"; });
        },
        120000))
        << ::testing::PrintToString(statuses());
    for (const auto& original : std::filesystem::directory_iterator(posts_ / "originals"))
        EXPECT_TRUE(ReadFileOrEmpty(downloads / InnGroup / original.path().filename()) ==
                    ReadFileOrEmpty(original.path()))
            << original.path().filename();
    EXPECT_TRUE(
        window_->grab().save(QString::fromStdString((shots / (prefix + "search-downloaded.png")).string())));
}

TEST_F(SearchEndToEnd, FoundQueuedAndDownloadedFromTheWindow) {
    TARVIK_REQUIRE_LOCAL_INN();
    searchQueueAndDownload(false);
}

TEST_F(SearchEndToEnd, ReleaseOfANewznabIndexerFoundQueuedAndDownloadedFromTheWindow) {
    TARVIK_REQUIRE_LOCAL_INN();
    searchQueueAndDownload(true);
}

} // namespace
} // namespace tarvik::test

// Releases from the window, against the local news server: a release's NZB imported from the menu
// and fetched with "Download" comes out repaired and unpacked in its own folder, with only the
// recovery it needed fetched; one past saving stops early and says why in its rows.
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/tables/QueueStatus.h"
#include "gui/GridColumns.h"
#include "postprocess/ReleaseFiles.h"
#include "postprocess/ReleaseStage.h"
#include "support/LocalInn.h"
#include "support/ReleasePost.h"
#include "support/YEncPost.h"

#include <QAction>
#include <QElapsedTimer>
#include <QTableView>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;

// Far beyond what a release of a few hundred kilobytes takes on loopback; only a hang reaches it.
constexpr int kReleaseDeadlineMs = 180000;

class ReleaseWindowTest : public WindowTest {
protected:
    void SetUp() override {
        TARVIK_REQUIRE_LOCAL_INN();
        fs::create_directories(downloads_);
    }

    // Opens the window with post-processing as the program has it, one connection to the local
    // news server (the entries come one after another, so a release stopped early still has
    // entries left to stop) and, unless told otherwise, the download folder set.
    void openWindow(bool setDownloadFolder = true) {
        useAccount(true);
        UseLocalInn(profile_.settingsFile(), 1);
        if (setDownloadFolder)
            useDownloadFolder();
        engineManager_ = true;
        postProcessing_ = true;
        open(true);
        window_->resize(1100, 640);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    void useDownloadFolder() {
        SettingsStore store(profile_.settingsFile());
        store.settings().DownloadDirectory = downloads_.string();
        store.SaveSettings();
    }

    // "Import NZB" from the File menu with the posted release's NZB, then "Download".
    void importAndDownload() {
        chosenNzb_ = QString::fromStdString((posts_ / "post.nzb").string());
        find<QAction>("Import1")->trigger();
        ASSERT_FALSE(window_->queueTable().empty()) << ::testing::PrintToString(prompter_->messages);
        click("DownloadSpeedButton");
    }

    // Every entry's release has come to an end, and no entry has anything left to come.
    bool releaseFinished() const {
        const auto& queue = window_->queueTable();
        if (queue.empty())
            return false;
        const auto* manager = window_->downloadManager();
        for (const auto& row : queue.rows()) {
            const auto& entry = row.record;
            if (!postprocess::IsFinal(postprocess::ParseReleaseState(entry.Release).phase) ||
                IsUnfinished(entry.Status) || (manager && manager->IsEntryRunning(entry.SubjectID)))
                return false;
        }
        return true;
    }

    bool waitForRelease() {
        QElapsedTimer clock;
        clock.start();
        while (!releaseFinished() && clock.elapsed() < kReleaseDeadlineMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return releaseFinished();
    }

    // What the queue grid shows in a column, row by row.
    std::vector<std::string> shown(int field) const {
        auto* grid = window_->findChild<QTableView*>(QStringLiteral("cxGrid2"));
        const int column = ColumnOfField(QueueGridColumns(), field);
        std::vector<std::string> texts;
        for (int row = 0; row < grid->model()->rowCount(); ++row)
            texts.push_back(grid->model()->index(row, column).data().toString().toStdString());
        return texts;
    }

    // The rows as the person reads them, for failure messages.
    std::string rowsText() const {
        std::string text;
        for (const auto& row : window_->queueTable().rows())
            text += "\n" + row.record.Status + " | " + row.record.Filename + " | " + row.record.Subject +
                    " | " + row.record.Release;
        return text;
    }

    static std::string fileOf(const QueueRecord& entry) { return postprocess::EntryFileName(entry); }

    TempDir release_;
    TempDir posts_;
    fs::path downloads_ = dir_ / "downloads";
};

TEST_F(ReleaseWindowTest, AnArchiveReleaseWithAMissingArticleComesOutUnpackedFromDownload) {
    const auto content = RandomBytes(70 * 1024, 91);
    ASSERT_EQ(MakeArchiveRelease(release_.path(), content), "");
    // The first article of the second volume: 10000 bytes, five of the set's 2000-byte blocks.
    ASSERT_EQ(PostReleaseToLocalInn(release_.path(), posts_.path(), 10000, {"movie.7z.002:1"}), "");
    openWindow();
    importAndDownload();
    ASSERT_TRUE(waitForRelease()) << rowsText();

    const auto folder = downloads_ / InnGroup;
    EXPECT_TRUE(ReadFileOrEmpty(folder / "post" / "movie.mkv") == content) << rowsText();
    // Volumes, recovery files and what was kept of the damaged volume are gone: the newsgroup's
    // folder holds the release's folder only.
    std::vector<std::string> left;
    for (const auto& file : fs::directory_iterator(folder))
        left.push_back(file.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"post"});

    // Every row says its release is done; the archive volumes (the repaired one too) and the index
    // read "Complete"; of the recovery volumes only those the repair needed came down.
    const auto status = shown(QueueRecord::fStatus);
    const auto filename = shown(QueueRecord::fFilename);
    const auto releaseState = shown(QueueRecord::fRelease);
    const auto& queue = window_->queueTable();
    ASSERT_EQ(status.size(), queue.count());
    std::uint32_t fetched = 0, posted = 0;
    std::size_t held = 0;
    for (std::size_t row = 0; row < queue.count(); ++row) {
        const auto name = fileOf(queue.at(row));
        SCOPED_TRACE(name);
        EXPECT_EQ(releaseState[row], "Done");
        const auto kind = postprocess::KindOfFileName(name);
        if (kind.role != postprocess::FileRole::RecoveryVolume) {
            EXPECT_EQ(status[row], "Complete");
            EXPECT_EQ(filename[row], name);
            continue;
        }
        posted += kind.recoveryBlocks;
        if (status[row] == "Complete")
            fetched += kind.recoveryBlocks;
        else if (status[row] == "Held")
            ++held;
        else
            ADD_FAILURE() << "a recovery volume reads " << status[row];
    }
    // The second volume was kept with its gap: only the lost article's five blocks came down.
    EXPECT_EQ(fetched, 5u) << "of " << posted << " posted" << rowsText();
    EXPECT_GE(held, 1u) << rowsText();

    const auto shots = fs::path(TARVIK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    EXPECT_TRUE(window_->grab().save(QString::fromStdString((shots / "window-release.png").string())));

    // The release is through: its held volumes go with its complete rows.
    click("ClearCompleteButton");
    EXPECT_TRUE(window_->queueTable().empty()) << rowsText();
}

TEST_F(ReleaseWindowTest, AHopelessReleaseStopsEarlyWithItsReasonInTheRows) {
    // The first file has 12 blocks, of which its two lost articles hold 8; the whole release has
    // 5 recovery blocks.
    std::vector<std::size_t> sizes(10, 8000);
    sizes[0] = 24000;
    ASSERT_EQ(MakePlainRelease(release_.path(), sizes), "");
    ASSERT_EQ(PostReleaseToLocalInn(release_.path(), posts_.path(), 8000, {"x01.bin:2", "x01.bin:3"}), "");
    openWindow();
    importAndDownload();
    ASSERT_TRUE(waitForRelease()) << rowsText();

    const auto status = shown(QueueRecord::fStatus);
    const auto releaseState = shown(QueueRecord::fRelease);
    std::size_t stopped = 0;
    for (std::size_t row = 0; row < status.size(); ++row) {
        EXPECT_EQ(releaseState[row], "Not repairable: 3 blocks short") << rowsText();
        if (status[row] == "Stopped - not repairable, 3 blocks short")
            ++stopped;
    }
    EXPECT_GE(stopped, 3u) << "the files after the lost one are not fetched:" << rowsText();
    EXPECT_FALSE(fs::exists(downloads_ / InnGroup / "x10.bin")) << rowsText();
}

// A person who opens the window, then chooses the download folder in the settings, then downloads:
// the release is repaired where its files went.
TEST_F(ReleaseWindowTest, ADownloadFolderChosenAfterTheWindowOpenedIsWhereTheReleaseIsRepaired) {
    // 40 blocks and 4 recovery blocks, enough for the four of the file with the lost article.
    ASSERT_EQ(MakePlainRelease(release_.path(), std::vector<std::size_t>(10, 8000)), "");
    ASSERT_EQ(PostReleaseToLocalInn(release_.path(), posts_.path(), 4000, {"x03.bin:2"}), "");
    openWindow(false);
    useDownloadFolder();
    importAndDownload();
    ASSERT_TRUE(waitForRelease()) << rowsText();

    for (const auto& text : shown(QueueRecord::fRelease))
        EXPECT_EQ(text, "Done") << rowsText();
    for (const auto& file : fs::directory_iterator(release_.path())) {
        if (file.path().extension() != ".bin")
            continue;
        EXPECT_TRUE(ReadFileOrEmpty(downloads_ / InnGroup / file.path().filename()) ==
                    ReadFileOrEmpty(file.path()))
            << file.path().filename() << rowsText();
    }
    EXPECT_FALSE(fs::exists(profile_.folder() / "Downloads" / InnGroup)) << rowsText();
}

} // namespace
} // namespace tarvik::test

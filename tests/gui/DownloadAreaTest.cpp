#include "GuiTestSupport.h"

#include "gui/GridFooter.h"

#include <QAction>
#include <QTableView>

#include <gtest/gtest.h>

#include <set>

namespace tarvik::test {
namespace {

class DownloadAreaTest : public WindowTest {
protected:
    void SetUp() override {
        open(true);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }
    void fill(const std::vector<std::string>& statusList) {
        int id = 1;
        for (const auto& status : statusList) {
            auto row = QueueRow(std::to_string(id++), status);
            row.Progress = 4200;
            row.Server = "news.example";
            row.Filename = "file.bin";
            window_->queueTable().append(row);
        }
    }
};

TEST_F(DownloadAreaTest, RowCommandsWriteTheirRequestIntoEverySelectedRowOnly) {
    const struct {
        const char* button;
        const char* request;
    } commands[] = {
        {"RestartSpeedButton", "Enqueued"},
        {"CancelDownloadButton", "Stopping"},
        {"PauseDownloadButton", "Pausing"},
        {"ResumeDownloadButton", "Resuming"},
    };
    for (const auto& command : commands) {
        window_->queueTable().clear();
        fill({"Missing Segment", "Complete", "Stopped", "Downloading"});
        selectQueueRows({0, 1, 2});
        click(command.button);
        EXPECT_EQ(statuses(), (std::vector<std::string>{command.request, command.request, command.request,
                                                        "Downloading"}))
            << command.button;
        const auto& first = window_->queueTable().at(0);
        EXPECT_EQ(first.Progress, 4200);
        EXPECT_EQ(first.Server, "news.example");
        EXPECT_EQ(first.Filename, "file.bin");
    }
}

TEST_F(DownloadAreaTest, WithoutASelectionStopAndClearDoNothing) {
    fill({"Enqueued", "Complete"});
    selectQueueRows({});
    click("CancelDownloadButton");
    click("ClearSelectedButton");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Enqueued", "Complete"}));
}

TEST_F(DownloadAreaTest, WithoutAManagerClearDeletesTheSelectedRowsAtOnce) {
    fill({"Enqueued", "Complete", "Stopped", "Downloading", "Enqueued"});
    selectQueueRows({1, 3});
    click("ClearSelectedButton");
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"1", "3", "5"}));
}

TEST_F(DownloadAreaTest, WithoutAManagerRequestsWaitInTheRows) {
    fill({"Enqueued", "Enqueued", "Enqueued"});
    selectQueueRows({0});
    click("CancelDownloadButton");
    selectQueueRows({1});
    click("PauseDownloadButton");
    selectQueueRows({2});
    click("ResumeDownloadButton");
    QCoreApplication::processEvents();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Stopping", "Pausing", "Resuming"}));
}

TEST_F(DownloadAreaTest, ClearCompleteDeletesOnlyCompleteRows) {
    fill({"Complete", "Enqueued", "Complete", "Stopped", "Complete", "complete"});
    click("ClearCompleteButton");
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"2", "4", "6"}));
    click("ClearCompleteButton");
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"2", "4", "6"}));
}

// A manager whose workers run for the entries named.
class EntriesRunning final : public DownloadManagerHandle {
public:
    explicit EntriesRunning(std::set<std::string> running) : running_(std::move(running)) {}
    void Hold() override {}
    void Release() override {}
    bool IsHeld() const override { return false; }
    void Terminate() override {}
    bool IsEntryRunning(const std::string& subjectId) const override { return running_.count(subjectId) > 0; }

private:
    std::set<std::string> running_;
};

// The held recovery volumes of a release that came out whole are of no more use: Clear Complete
// takes them along. A release still under way, or one that failed, keeps them for the entries
// that may yet be fetched again.
TEST_F(DownloadAreaTest, ClearCompleteTakesTheHeldVolumesOfAFinishedReleaseAlong) {
    const struct {
        const char* nzb; // the release: the NZB its entries were imported from; none: no release
        const char* status;
        const char* release; // where the release stands
        bool running;        // a worker runs for the entry
        bool kept;
    } rows[] = {
        // Repaired and unpacked, or intact.
        {"done.nzb", "Complete", "Done", false, false},
        {"done.nzb", "Held", "Done", false, false},
        {"done.nzb", "Held", "Done", false, false},
        // Intact, but its archive needs a password: recovery cannot help it.
        {"locked.nzb", "Complete", "Encrypted archive: password needed", false, false},
        {"locked.nzb", "Held", "Encrypted archive: password needed", false, false},
        // Still downloading.
        {"coming.nzb", "Complete", "", false, false},
        {"coming.nzb", "Downloading", "", true, true},
        {"coming.nzb", "Held", "", false, true},
        // Fetching the recovery its repair needs.
        {"fetching.nzb", "Complete", "Fetching recovery", false, false},
        {"fetching.nzb", "Enqueued", "Fetching recovery", false, true},
        {"fetching.nzb", "Held", "Fetching recovery", false, true},
        // Done, then an entry restarted: the release is looked at afresh once it is in.
        {"again.nzb", "Complete", "Done", false, false},
        {"again.nzb", "Enqueued", "Done", false, true},
        {"again.nzb", "Held", "Done", false, true},
        // Done, and an entry downloaded again shows a server's reply while its worker tries the next.
        {"retry.nzb", "Complete", "Done", false, false},
        {"retry.nzb", "430 No Such Article", "Done", true, true},
        {"retry.nzb", "Held", "Done", false, true},
        // Failed: fetching the lost entries again may need every volume.
        {"lost.nzb", "Missing Segment", "Not repairable: 3 blocks short", false, true},
        {"lost.nzb", "Held", "Not repairable: 3 blocks short", false, true},
        {"full.nzb", "Complete", "Unpack failed: No space left on device", false, false},
        {"full.nzb", "Held", "Unpack failed: No space left on device", false, true},
        // Rows of no release: only "Complete" goes, as ever.
        {"", "Complete", "", false, false},
        {"", "Held", "", false, true},
        {"", "Corrupt", "", false, true},
        {"", "complete", "", false, true},
    };
    std::set<std::string> running;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        auto record = QueueRow(std::to_string(i + 1), row.status);
        record.ImportFile = *row.nzb ? std::string("/nzb/") + row.nzb : std::string();
        record.Release = row.release;
        window_->queueTable().append(record);
        if (row.running)
            running.insert(record.SubjectID);
        if (row.kept)
            kept.push_back(record.SubjectID);
    }
    managerFactory_ = [running](DownloadManagerConfig) { return std::make_shared<EntriesRunning>(running); };
    click("DownloadSpeedButton");
    ASSERT_NE(window_->downloadManager(), nullptr);

    click("ClearCompleteButton");
    EXPECT_EQ(subjectIds(), kept);
    click("ClearCompleteButton");
    EXPECT_EQ(subjectIds(), kept);
}

TEST_F(DownloadAreaTest, ClearAllEmptiesTheQueueAndItsFooter) {
    fill({"Complete", "Downloading", "Enqueued"});
    click("ClearMessageIDButton");
    EXPECT_TRUE(window_->queueTable().empty());
    EXPECT_EQ(find<GridFooter>("cxGrid2Footer")->countText(), "0");
}

TEST_F(DownloadAreaTest, ThePopUpMenuAndADoubleClickRunTheSameCommands) {
    fill({"Complete", "Downloading", "Enqueued"});
    selectQueueRows({1});
    find<QAction>("Stop1")->trigger();
    EXPECT_EQ(statuses()[1], "Stopping");
    find<QAction>("Clear1")->trigger();
    EXPECT_EQ(subjectIds(), (std::vector<std::string>{"1", "3"}));

    auto* grid = find<QTableView>("cxGrid2");
    selectQueueRows({0});
    const QRect cell = grid->visualRect(grid->model()->index(0, 4));
    // A double click as the desktop delivers it: a click, then the second press as a double click.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Enqueued", "Enqueued"}));
}

TEST_F(DownloadAreaTest, DownloadWithoutAValidLoginStartsNoManager) {
    useAccount(false);
    click("DownloadSpeedButton");
    EXPECT_EQ(prompter_->messages, (std::vector<std::string>{NotAuthenticatedMessage}));
    EXPECT_EQ(managerStarts_, 0);
    useAccount(true);
    click("DownloadSpeedButton");
    EXPECT_EQ(managerStarts_, 1);
}

} // namespace
} // namespace tarvik::test

#include "GuiTestSupport.h"

#include "gui/GridFooter.h"

#include <QAction>
#include <QTableView>

#include <gtest/gtest.h>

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

// The Download Area's commands on the queue table, without a window.
#include "download/QueueCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

// Builds rows whose SubjectIDs run "1", "2", … in order, all with the same Progress and Server, so
// a test can see that a command changed only Status and which rows it touched.
QueueTable queueOf(const std::vector<std::string>& statuses) {
    QueueTable queue;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        QueueRecord row;
        row.SubjectID = std::to_string(i + 1);
        row.Status = statuses[i];
        row.Progress = 5000;
        row.Server = "news.example";
        queue.append(row);
    }
    return queue;
}

// Renders each row as "SubjectID:Status", for example "2:Downloading", so one comparison checks
// which rows survive, their order and their status.
std::vector<std::string> statuses(const QueueTable& queue) {
    std::vector<std::string> out;
    for (const auto& row : queue.rows())
        out.push_back(row.record.SubjectID + ":" + row.record.Status);
    return out;
}

TEST(QueueCommands, ARequestGoesIntoTheChosenRowsOnly) {
    auto queue = queueOf({"Downloading", "Complete", "Missing Segment"});
    // Index 7 lies past the three rows and is ignored; the chosen indices need not be sorted, and
    // row 2 ("Complete") is left as it was.
    WriteStatusToRows(queue, {2, 0, 7}, StatusText(QueueState::Pausing));
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"1:Pausing", "2:Complete", "3:Pausing"}));
    for (const auto& row : queue.rows()) {
        EXPECT_EQ(row.record.Progress, 5000);
        EXPECT_EQ(row.record.Server, "news.example");
    }
}

TEST(QueueCommands, ClearDeletesAtOnceOnlyWithoutAManager) {
    const struct {
        const char* name;
        std::vector<std::size_t> chosen;
        bool managerRunning;
        std::vector<std::string> after;
    } cases[] = {
        {"no manager", {0, 2}, false, {"2:Downloading"}},
        // A row left "Clearing" by an earlier command goes too.
        {"no manager, nothing chosen",
         {},
         false,
         {"1:Enqueued", "2:Downloading", "3:Complete", "4:Clearing"}},
        {"manager", {0, 2}, true, {"1:Clearing", "2:Downloading", "3:Clearing", "4:Clearing"}},
    };
    // Without a manager, the chosen rows and any row already "Clearing" are deleted at once, while
    // choosing nothing deletes nothing. With a manager, the chosen rows are only marked "Clearing"
    // and every row stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = queueOf({"Enqueued", "Downloading", "Complete", "Clearing"});
        ClearRows(queue, c.chosen, c.managerRunning);
        EXPECT_EQ(statuses(queue), c.after);
    }
}

TEST(QueueCommands, ClearCompleteLeavesEveryOtherEnd) {
    auto queue = queueOf({"Complete", "Corrupt - Bad CRC", "Complete", "Corrupt", "Empty", "complete"});
    // Only the exact text "Complete" matches: "complete" in lower case and "Corrupt - Bad CRC"
    // both stay.
    DeleteRowsWithStatus(queue, StatusText(QueueState::Complete));
    EXPECT_EQ(statuses(queue),
              (std::vector<std::string>{"2:Corrupt - Bad CRC", "4:Corrupt", "5:Empty", "6:complete"}));
}

} // namespace
} // namespace tarvik

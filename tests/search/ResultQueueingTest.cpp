// Chosen search results becoming queue rows: the row's values, the order at the end and at the
// head of the queue, and results whose identifier the queue holds already.
#include "search/ResultQueueing.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// Every field but the identifier is fixed; the subject is built from the identifier so rows can be
// told apart.
ResultRecord result(std::int64_t id) {
    ResultRecord r;
    r.SubjectID = id;
    r.AvailableSegments = 9;
    r.TotalSegments = 10;
    r.FileSize = 1234;
    r.Subject = "post " + std::to_string(id);
    r.Newsgroups = "alt.binaries.test";
    r.Poster = "someone@example";
    r.Date = "2024-01-02 03:04:05";
    r.Image = "picture";
    return r;
}

// An existing queue row: only its SubjectID takes part in the duplicate check, and Downloading
// marks it as not new.
QueueRecord entry(const std::string& id) {
    QueueRecord q;
    q.SubjectID = id;
    q.Status = "Downloading";
    return q;
}

// The identifiers in queue order, the form every placement case is compared in.
std::vector<std::string> ids(const QueueTable& queue) {
    std::vector<std::string> out;
    for (const auto& row : queue.rows())
        out.push_back(row.record.SubjectID);
    return out;
}

TEST(ResultQueueing, ANewRowCarriesTheResultAndNothingOfADownload) {
    QueueTable queue;
    QueueResults(queue, {result(42)}, QueuePlacement::Last);
    ASSERT_EQ(queue.count(), 1u);
    const auto& q = queue.at(0);
    EXPECT_EQ(q.SubjectID, "42");
    EXPECT_EQ(q.AvailableSegments, 9);
    EXPECT_EQ(q.TotalSegments, 10);
    EXPECT_EQ(q.FileSize, 1234);
    EXPECT_EQ(q.Subject, "post 42");
    EXPECT_EQ(q.Progress, 0);
    EXPECT_EQ(q.Status, "Enqueued");
    EXPECT_EQ(q.Filename, "???");
    EXPECT_EQ(q.ImportFile, "");
    EXPECT_EQ(q.NewsGroups, "alt.binaries.test");
    EXPECT_EQ(q.Server, "");
    EXPECT_EQ(q.Segments, "\r\n");
}

// First puts each chosen result at the head in turn, so 1, 2, 3 end up as 3, 2, 1 before the old
// rows; a duplicate is counted once in already, whether it was queued before or chosen earlier in
// the same call.
TEST(ResultQueueing, PlacementAndDuplicates) {
    const struct {
        const char* name;
        std::vector<std::string> queueBefore;
        std::vector<std::int64_t> chosen;
        QueuePlacement placement;
        std::vector<std::string> queueAfter;
        std::size_t added, already;
    } cases[] = {
        {"last", {"A", "B"}, {1, 2, 3}, QueuePlacement::Last, {"A", "B", "1", "2", "3"}, 3, 0},
        {"first", {"A", "B"}, {1, 2, 3}, QueuePlacement::First, {"3", "2", "1", "A", "B"}, 3, 0},
        {"first on an empty queue", {}, {1, 2, 3}, QueuePlacement::First, {"3", "2", "1"}, 3, 0},
        {"queued earlier", {"2", "A"}, {1, 2, 3}, QueuePlacement::Last, {"2", "A", "1", "3"}, 2, 1},
        {"queued earlier, first", {"2", "A"}, {1, 2, 3}, QueuePlacement::First, {"3", "1", "2", "A"}, 2, 1},
        {"chosen twice", {}, {7, 7}, QueuePlacement::Last, {"7"}, 1, 1},
        {"nothing chosen", {"A"}, {}, QueuePlacement::First, {"A"}, 0, 0},
        // An NZB import may have queued the same identifier as text of another form.
        {"whole text only", {"12", "1"}, {123, 1}, QueuePlacement::Last, {"12", "1", "123"}, 1, 1},
    };
    for (const auto& c : cases) {
        QueueTable queue;
        for (const auto& id : c.queueBefore)
            queue.append(entry(id));
        std::vector<ResultRecord> chosen;
        for (auto id : c.chosen)
            chosen.push_back(result(id));
        // In each case added plus already equals the number chosen, and duplicates leave the queue
        // untouched.
        const auto outcome = QueueResults(queue, chosen, c.placement);
        EXPECT_EQ(ids(queue), c.queueAfter) << c.name;
        EXPECT_EQ(outcome.added, c.added) << c.name;
        EXPECT_EQ(outcome.alreadyQueued, c.already) << c.name;
    }
}

// The second call, with First, must add nothing and must not move the rows the first call
// appended.
TEST(ResultQueueing, RepeatingTheCommandAddsNothing) {
    QueueTable queue;
    const std::vector<ResultRecord> chosen{result(1), result(2), result(3)};
    QueueResults(queue, chosen, QueuePlacement::Last);
    const auto again = QueueResults(queue, chosen, QueuePlacement::First);
    EXPECT_EQ(again.added, 0u);
    EXPECT_EQ(again.alreadyQueued, 3u);
    EXPECT_EQ(ids(queue), (std::vector<std::string>{"1", "2", "3"}));
}

} // namespace
} // namespace tarvik

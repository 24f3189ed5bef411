// Reading search answers into the worker's staging tables: the record layout, skipped and cut
// records, the complete mark, sizes, queue rows, and a stop in the middle of the records.
#include "search/SearchStaging.h"

#include "support/AnswerBytes.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvik {
namespace {

using test::AnswerHeader;
using test::AnswerRecord;
using test::RecordSpec;

const std::string kTick = "tick";
const std::string kCross = "cross";

struct Staged {
    std::vector<ResultRecord> results;
    std::vector<QueueRecord> queue;
    SearchReadOutcome outcome;
};

Staged stage(const std::string& answer, bool autoDownload = false, const std::set<std::string>& queued = {},
             std::stop_source stop = {}) {
    MemoryStream response(answer);
    SearchStaging staging(kTick, kCross);
    auto outcome = StageSearchAnswer(
        response, staging, autoDownload, [&](const std::string& id) { return queued.count(id) > 0; },
        stop.get_token());
    Staged staged{{}, {}, outcome};
    for (const auto& row : staging.Results().rows())
        staged.results.push_back(row.record);
    for (const auto& row : staging.QueueRows().rows())
        staged.queue.push_back(row.record);
    return staged;
}

TEST(SearchStaging, EveryFieldOfARecordReachesItsColumn) {
    RecordSpec r;
    r.entryType = 7;
    r.entrySize = -3;
    r.subjectId = 123456;
    r.available = 39;
    r.total = 40;
    r.size = 1536;
    r.subject = "Some file [1/2]";
    r.poster = "joe@example.com";
    r.date = "2003-12-17 15:28:02";
    r.newsgroups = "alt.binaries.x";
    auto staged = stage(AnswerHeader() + AnswerRecord(r));
    ASSERT_EQ(staged.results.size(), 1u);
    const auto& row = staged.results[0];
    EXPECT_EQ(row.EntryType, 7);
    EXPECT_EQ(row.EntrySize, -3);
    EXPECT_EQ(row.SubjectID, 123456);
    EXPECT_EQ(row.AvailableSegments, 39);
    EXPECT_EQ(row.TotalSegments, 40);
    EXPECT_EQ(row.FileSize, 2);
    EXPECT_EQ(row.Subject, "Some file [1/2]");
    EXPECT_EQ(row.Poster, "joe@example.com");
    EXPECT_EQ(row.Date, "2003-12-17 15:28:02");
    EXPECT_EQ(row.Newsgroups, "alt.binaries.x");
    EXPECT_EQ(row.Image, kCross);
}

TEST(SearchStaging, CompleteMarkSizesAndSkippedRecords) {
    const struct {
        std::int32_t available, total, size;
        bool row;
        std::int64_t kilobytes;
        std::string image;
    } cases[] = {
        {40, 40, 4096, true, 4, kTick}, {39, 40, 4096, true, 4, kCross}, {0, 0, 4096, true, 4, kTick},
        {1, 1, 1536, true, 2, kTick},   {1, 1, 100, true, 1, kTick},     {1, 1, 2560, true, 2, kTick},
        {1, 1, 3584, true, 4, kTick},   {1, 1, 0, false, 0, ""},         {1, 1, -1, false, 0, ""},
    };
    for (const auto& c : cases) {
        RecordSpec r;
        r.available = c.available;
        r.total = c.total;
        r.size = c.size;
        RecordSpec after;
        after.subjectId = 99;
        // The record after a skipped one is still read.
        auto staged = stage(AnswerHeader() + AnswerRecord(r) + AnswerRecord(after), true);
        ASSERT_EQ(staged.results.size(), c.row ? 2u : 1u) << c.size;
        ASSERT_EQ(staged.queue.size(), c.row ? 2u : 1u) << c.size;
        EXPECT_EQ(staged.results.back().SubjectID, 99);
        if (c.row) {
            EXPECT_EQ(staged.results[0].FileSize, c.kilobytes) << c.size;
            EXPECT_EQ(staged.results[0].Image, c.image) << c.available << "/" << c.total;
        }
    }
}

TEST(SearchStaging, SizeOfFourBytes255IsMinusOneAndGivesNoRow) {
    std::string answer = AnswerHeader() + AnswerRecord(RecordSpec{});
    // Overwrite the size field of the record with FF FF FF FF.
    answer.replace(AnswerHeader().size() + 20, 4, std::string(4, '\xFF'));
    EXPECT_TRUE(stage(answer).results.empty());
}

TEST(SearchStaging, DamagedAnswers) {
    RecordSpec second;
    second.subjectId = 2;
    std::string two = AnswerHeader() + AnswerRecord(RecordSpec{}) + AnswerRecord(second);
    const struct {
        std::string name;
        std::string answer;
        std::size_t rows;
    } cases[] = {
        {"second record cut in its newsgroups", two.substr(0, two.size() - 5), 1},
        {"second record cut in its integers", two.substr(0, two.size() - AnswerRecord(second).size() + 10),
         1},
        {"cut in the last terminator", two.substr(0, two.size() - 1), 1},
        {"no marker", two.substr(4), 0},
        {"marker but no complete record", AnswerHeader() + AnswerRecord(RecordSpec{}).substr(0, 30), 0},
        {"bytes in front of the marker", "xyz" + two, 2},
        {"empty body", "", 0},
        {"header cut short", AnswerHeader().substr(0, 9), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stage(c.answer).results.size(), c.rows) << c.name;
}

TEST(SearchStaging, NewsgroupsKeepTheirTextUpToTheFirstNul) {
    RecordSpec r;
    r.newsgroups = std::string("alt.binaries.a\0alt.binaries.b", 29);
    RecordSpec next;
    next.subjectId = 5;
    auto staged = stage(AnswerHeader() + AnswerRecord(r) + AnswerRecord(next));
    ASSERT_EQ(staged.results.size(), 2u);
    EXPECT_EQ(staged.results[0].Newsgroups, "alt.binaries.a");
    EXPECT_EQ(staged.results[1].SubjectID, 5);
}

TEST(SearchStaging, AutoDownloadQueuesWhatIsNotQueuedYet) {
    RecordSpec a, b, c;
    a.subjectId = 10;
    b.subjectId = -20;
    c.subjectId = 30;
    c.subject = "third";
    c.newsgroups = "alt.binaries.c";
    c.available = 3;
    c.total = 5;
    c.size = 1536;
    // 10 is queued; 30 comes twice in this answer and is staged twice.
    auto staged = stage(
        AnswerHeader() + AnswerRecord(a) + AnswerRecord(b) + AnswerRecord(c) + AnswerRecord(c), true, {"10"});
    EXPECT_EQ(staged.results.size(), 4u);
    ASSERT_EQ(staged.queue.size(), 3u);
    EXPECT_EQ(staged.queue[0].SubjectID, "-20");
    EXPECT_EQ(staged.queue[1].SubjectID, "30");
    EXPECT_EQ(staged.queue[2].SubjectID, "30");
    const auto& row = staged.queue[1];
    EXPECT_EQ(row.AvailableSegments, 3);
    EXPECT_EQ(row.TotalSegments, 5);
    EXPECT_EQ(row.FileSize, 2);
    EXPECT_EQ(row.Subject, "third");
    EXPECT_EQ(row.Progress, 0);
    EXPECT_EQ(row.Status, "Enqueued");
    EXPECT_EQ(row.Filename, "???");
    EXPECT_EQ(row.ImportFile, "");
    EXPECT_EQ(row.NewsGroups, "alt.binaries.c");
    EXPECT_EQ(row.Server, "");
    EXPECT_EQ(row.Segments, "\r\n");
}

TEST(SearchStaging, WithoutAutoDownloadNothingIsQueuedOrLookedUp) {
    MemoryStream response(AnswerHeader() + AnswerRecord(RecordSpec{}));
    SearchStaging staging(kTick, kCross);
    int lookups = 0;
    StageSearchAnswer(response, staging, false,
                      [&](const std::string&) {
                          ++lookups;
                          return false;
                      },
                      {});
    EXPECT_EQ(staging.Results().count(), 1u);
    EXPECT_EQ(staging.QueueRows().count(), 0u);
    EXPECT_EQ(lookups, 0);
}

// A response that requests the stop when the reader reaches a given byte, as a stop from the UI
// thread would arrive while that byte is being read.
class StoppingStream final : public ByteStream {
public:
    StoppingStream(std::string data, std::uint64_t stopAt, std::stop_source stop)
        : data_(std::move(data)), stopAt_(stopAt), stop_(std::move(stop)) {
        next_ = end_ = base();
    }
    std::uint64_t position() const override { return static_cast<std::uint64_t>(next_ - base()); }
    std::uint64_t size() const override { return data_.size(); }
    void seek(std::uint64_t offset) override {
        next_ = end_ = base() + std::min<std::uint64_t>(offset, size());
    }

protected:
    bool refill() override {
        auto at = position();
        if (at >= size())
            return false;
        if (at >= stopAt_)
            stop_.request_stop();
        end_ = base() + (at < stopAt_ ? stopAt_ : size());
        return true;
    }

private:
    const std::uint8_t* base() const { return reinterpret_cast<const std::uint8_t*>(data_.data()); }
    std::string data_;
    std::uint64_t stopAt_;
    std::stop_source stop_;
};

TEST(SearchStaging, AStopWhileTheFourthOfTenRecordsIsReadKeepsFourResultsAndThreeQueueRows) {
    std::string answer = AnswerHeader();
    std::uint64_t fourthMiddle = 0;
    for (int i = 1; i <= 10; ++i) {
        RecordSpec r;
        r.subjectId = i;
        if (i == 4)
            fourthMiddle = answer.size() + 30;
        answer += AnswerRecord(r);
    }
    std::stop_source stop;
    StoppingStream response(answer, fourthMiddle, stop);
    SearchStaging staging(kTick, kCross);
    auto outcome = StageSearchAnswer(
        response, staging, true, [](const std::string&) { return false; }, stop.get_token());
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_EQ(outcome, SearchReadOutcome::RecordsRead);
    EXPECT_EQ(staging.Results().count(), 4u);
    EXPECT_EQ(staging.QueueRows().count(), 3u) << "the record under way gets no queue row";
}

TEST(SearchStaging, AStopDuringTheHeaderStagesNothing) {
    std::string answer = AnswerHeader() + AnswerRecord(RecordSpec{});
    std::stop_source stop;
    StoppingStream response(answer, 6, stop);
    SearchStaging staging(kTick, kCross);
    auto outcome = StageSearchAnswer(response, staging, false, {}, stop.get_token());
    EXPECT_EQ(outcome, SearchReadOutcome::StoppedBeforeRecords);
    EXPECT_EQ(staging.Results().count(), 0u);
}

TEST(SearchStaging, DeliveryAppendsInStagingOrderAfterTheRowsThereAre) {
    RecordSpec a, b;
    a.subjectId = 1;
    b.subjectId = 2;
    MemoryStream response(AnswerHeader() + AnswerRecord(a) + AnswerRecord(b));
    SearchStaging staging(kTick, kCross);
    StageSearchAnswer(response, staging, true, [](const std::string&) { return false; }, {});
    ResultTable results;
    QueueTable queue;
    results.append(ResultRecord{});
    QueueRecord existing;
    existing.SubjectID = "old";
    queue.append(existing);
    staging.DeliverResults(results);
    staging.DeliverQueueRows(queue);
    ASSERT_EQ(results.count(), 3u);
    EXPECT_EQ(results.at(1).SubjectID, 1);
    EXPECT_EQ(results.at(2).SubjectID, 2);
    ASSERT_EQ(queue.count(), 3u);
    EXPECT_EQ(queue.at(0).SubjectID, "old");
    EXPECT_EQ(queue.at(2).SubjectID, "2");
}

} // namespace
} // namespace tarvik

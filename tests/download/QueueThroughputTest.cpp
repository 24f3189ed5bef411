/*
 * Tests how timed samples of kilobytes done and left become a speed and time-left text, and how
 * MeasureQueue sums a queue table into one such sample. Each case feeds its looks to a fresh
 * QueueThroughput and compares the text it gives.
 */
#include "download/QueueThroughput.h"

#include "core/tables/QueueStatus.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// One sample: seconds after a common start, then kilobytes done and kilobytes still left.
struct Look {
    int atSeconds;
    std::int64_t done;
    std::int64_t left;
};

struct ThroughputCase {
    const char* name;
    std::vector<Look> looks;
    const char* text;
};

TEST(QueueThroughput, SpeedAndTimeLeftFromLooksAtTheQueue) {
    // Worked numbers: "thousands and hours" gives 1,500 KB/s and 7,200,000 / 1,500 = 4,800 s,
    // which is 1:20:00. In the rounding case, 201 / 100 = 2.01 s is shown as 3 s. In "old looks
    // go", the window from second 2 to 12 gives 100 KB in 10 s, which is 10 KB/s, and 4,890 / 10 =
    // 489 s, which is 0:08:09.
    const std::vector<ThroughputCase> cases = {
        {"no look yet", {}, "0 KB/s, --:--:-- left"},
        {"one look tells no speed", {{0, 100, 900}}, "0 KB/s, --:--:-- left"},
        {"steady", {{0, 0, 1000}, {1, 100, 900}, {2, 200, 800}}, "100 KB/s, 0:00:08 left"},
        {"thousands and hours", {{0, 0, 9'000'000}, {1, 1500, 7'200'000}}, "1,500 KB/s, 1:20:00 left"},
        {"stalled", {{0, 100, 900}, {1, 100, 900}}, "0 KB/s, --:--:-- left"},
        {"done", {{0, 0, 100}, {1, 100, 0}}, "100 KB/s, 0:00:00 left"},
        {"a rounding second is not lost", {{0, 0, 301}, {1, 100, 201}}, "100 KB/s, 0:00:03 left"},
        // A cleared row takes its kilobytes away: the speed starts over rather than going negative.
        {"a row cleared", {{0, 0, 1000}, {1, 500, 500}, {2, 100, 400}}, "0 KB/s, --:--:-- left"},
        {"after a clear",
         {{0, 0, 1000}, {1, 500, 500}, {2, 100, 400}, {3, 300, 200}},
         "200 KB/s, 0:00:01 left"},
        // Only the last ten seconds count: the fast start is forgotten.
        {"old looks go",
         {{0, 0, 10000}, {1, 5000, 5000}, {2, 5010, 4990}, {12, 5110, 4890}},
         "10 KB/s, 0:08:09 left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueThroughput throughput;
        // A default time point serves as the start, since only the gaps between looks matter.
        const auto start = QueueThroughput::Clock::time_point{};
        for (const auto& look : c.looks)
            throughput.addSample(start + std::chrono::seconds(look.atSeconds), {look.done, look.left});
        EXPECT_EQ(ThroughputText(throughput), c.text);
    }
}

TEST(QueueThroughput, MeasuresProgressOfTheQueueAndWhatIsStillComing) {
    QueueTable queue;
    auto entry = [](std::int64_t size, std::int32_t progress, QueueState state) {
        QueueRecord record;
        record.FileSize = size;
        record.Progress = progress;
        record.Status = StatusText(state);
        return record;
    };
    queue.append(entry(1000, 2500, QueueState::Downloading));
    queue.append(entry(400, 0, QueueState::Enqueued));
    queue.append(entry(200, ProgressComplete, QueueState::Complete));
    // A failed entry is not waited for.
    queue.append(entry(800, 5000, QueueState::ErrorInDownload));
    const auto progress = MeasureQueue(queue);
    // Progress of 10000 stands for the whole file, so 2500 of 1000 KB is 250 done and 750 left.
    // The failed entry adds its 400 KB done but nothing left, and the complete entry counts all
    // 200 KB.
    EXPECT_EQ(progress.doneKilobytes, 250 + 0 + 200 + 400);
    EXPECT_EQ(progress.leftKilobytes, 750 + 400);
}

} // namespace
} // namespace tarvik

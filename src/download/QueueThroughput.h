// How fast the queue is going and when it will be done, from looks at the queue taken about once a
// second: the kilobytes its entries' Progress says are on disk, and those still to come.
#pragma once

#include "core/tables/RecordTable.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace tarvik {

struct QueueProgress {
    std::int64_t doneKilobytes = 0;
    // Of the entries that still have something coming.
    std::int64_t leftKilobytes = 0;
};

QueueProgress MeasureQueue(const QueueTable& queue);

class QueueThroughput {
public:
    using Clock = std::chrono::steady_clock;

    // The speed is taken over the looks of this last stretch, so that one slow second does not
    // swing the time left.
    explicit QueueThroughput(std::chrono::seconds span = std::chrono::seconds(10)) : span_(span) {}

    void addSample(Clock::time_point at, QueueProgress progress);
    void reset() { samples_.clear(); }

    // None until two looks are far enough apart to tell.
    std::optional<double> kilobytesPerSecond() const;
    // None while nothing moves; zero once nothing is left.
    std::optional<std::chrono::seconds> timeLeft() const;

private:
    struct Sample {
        Clock::time_point at;
        QueueProgress progress;
    };
    std::chrono::seconds span_;
    std::deque<Sample> samples_;
};

// "1,234 KB/s, 0:02:15 left"; the time part is "--:--:-- left" while it cannot be told, and the
// speed "0 KB/s" before the first measurement.
std::string ThroughputText(const QueueThroughput& throughput);

} // namespace tarvik

#include "download/QueueThroughput.h"

#include "core/tables/QueueStatus.h"

#include <cmath>
#include <cstdio>

namespace tarvik {

QueueProgress MeasureQueue(const QueueTable& queue) {
    QueueProgress progress;
    for (const auto& row : queue.rows()) {
        const auto& entry = row.record;
        const std::int64_t done = entry.FileSize * entry.Progress / ProgressComplete;
        progress.doneKilobytes += done;
        if (IsUnfinished(entry.Status))
            progress.leftKilobytes += entry.FileSize - done;
    }
    return progress;
}

void QueueThroughput::addSample(Clock::time_point at, QueueProgress progress) {
    // A cleared row or an entry started over takes kilobytes away: the stretch before it no longer
    // says anything about the speed.
    if (!samples_.empty() && progress.doneKilobytes < samples_.back().progress.doneKilobytes)
        samples_.clear();
    samples_.push_back({at, progress});
    while (samples_.size() > 2 && at - samples_[1].at >= span_)
        samples_.pop_front();
}

std::optional<double> QueueThroughput::kilobytesPerSecond() const {
    if (samples_.size() < 2)
        return std::nullopt;
    const auto& first = samples_.front();
    const auto& last = samples_.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    if (seconds < 0.5)
        return std::nullopt;
    return static_cast<double>(last.progress.doneKilobytes - first.progress.doneKilobytes) / seconds;
}

std::optional<std::chrono::seconds> QueueThroughput::timeLeft() const {
    if (samples_.empty())
        return std::nullopt;
    const std::int64_t left = samples_.back().progress.leftKilobytes;
    if (left <= 0)
        return std::chrono::seconds(0);
    const auto speed = kilobytesPerSecond();
    if (!speed || *speed <= 0)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(static_cast<double>(left) / *speed)));
}

namespace {

std::string withThousands(std::int64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

} // namespace

std::string ThroughputText(const QueueThroughput& throughput) {
    const auto speed = throughput.kilobytesPerSecond();
    std::string text = withThousands(speed ? std::llround(*speed) : 0) + " KB/s, ";
    const auto left = throughput.timeLeft();
    if (!left)
        return text + "--:--:-- left";
    const auto total = left->count();
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    return text + clock + " left";
}

} // namespace tarvik

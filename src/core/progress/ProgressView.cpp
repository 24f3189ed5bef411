#include "core/progress/ProgressView.h"

#include <algorithm>
#include <cstdio>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// Speeds are taken over this much of the recent past: long enough to be steady, short enough to
// follow a server that slows down.
constexpr auto kSpeedWindow = 5s;

// Terminal columns of UTF-8 text: one per character, as for the names of posted files.
std::size_t columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `width` columns of `text`, never cutting a character in two.
std::string firstColumns(const std::string& text, std::size_t width) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen++ == width)
            return text.substr(0, i);
    }
    return text;
}

// The last `width` columns of `text`.
std::string lastColumns(const std::string& text, std::size_t width) {
    const std::size_t have = columns(text);
    return have <= width ? text : text.substr(firstColumns(text, have - width).size());
}

// `text` in exactly `width` columns: padded when shorter; when longer, cut in the middle, as
// names of posted files differ mostly at their ends ("...part07.rar").
std::string fitted(const std::string& text, std::size_t width) {
    const std::size_t have = columns(text);
    if (have <= width)
        return text + std::string(width - have, ' ');
    if (width < 6)
        return firstColumns(text, width);
    const std::size_t tail = (width - 3) / 2;
    return firstColumns(text, width - 3 - tail) + "..." + lastColumns(text, tail);
}

std::string padLeft(const std::string& text, std::size_t width) {
    const std::size_t have = columns(text);
    return have >= width ? text : std::string(width - have, ' ') + text;
}

std::string bar(double fraction, std::size_t width) {
    const auto filled = static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width));
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string fixed1(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// One line of the live display, with as much as fits into `width` columns: the sizes go first,
// then the speed and time left, then the bar. `amount` writes sizes and speeds.
template <typename Amount>
std::string liveLine(const std::string& label, std::size_t labelWidth, std::int64_t done, std::int64_t total,
                     double bytesPerSecond, std::size_t width, const Amount& amount) {
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    const std::string percent =
        padLeft(std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100)), 3) + "%";
    const std::string sizes = padLeft(amount(done) + "/" + amount(total), 19);
    std::optional<std::chrono::seconds> left;
    // A crawl towards a big total gives no useful time, and no number that a clock could hold.
    if (bytesPerSecond > 0 && total >= done) {
        const double seconds = static_cast<double>(total - done) / bytesPerSecond;
        if (seconds < 1e9)
            left = std::chrono::seconds(static_cast<std::int64_t>(seconds + 0.5));
    }
    const std::string speed = padLeft(amount(static_cast<std::int64_t>(bytesPerSecond)) + "/s", 11);
    const std::string timeLeft = padLeft(FormatTimeLeft(left), 7);

    struct Layout {
        bool bar, sizes, speed;
    };
    for (Layout layout : {Layout{true, true, true}, Layout{true, false, true}, Layout{true, false, false},
                          Layout{false, false, false}}) {
        std::string right = " " + percent;
        if (layout.sizes)
            right += " " + sizes;
        if (layout.speed)
            right += " " + speed + " " + timeLeft;
        const std::size_t minLabel = std::min<std::size_t>(labelWidth, 12);
        const std::size_t minBar = 10;
        std::size_t need = minLabel + columns(right) + (layout.bar ? minBar + 3 : 0);
        if (need > width)
            continue;
        std::size_t spare = width - need;
        std::size_t labelColumns = minLabel + std::min(spare, labelWidth - minLabel);
        spare -= labelColumns - minLabel;
        std::string line = fitted(label, labelColumns);
        if (layout.bar)
            line += " " + bar(fraction, minBar + spare);
        return line + right;
    }
    return firstColumns(fitted(label, labelWidth) + " " + percent, width);
}

} // namespace

std::string FormatBytes(std::int64_t bytes) {
    if (bytes < 1024)
        return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return fixed1(value) + " " + units[unit];
}

std::string FormatCount(std::int64_t count) {
    if (count < 1000)
        return std::to_string(std::max<std::int64_t>(count, 0));
    const char* units[] = {"k", "M", "G", "T"};
    double value = static_cast<double>(count) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return fixed1(value) + units[unit];
}

std::string ProgressView::amount(std::int64_t value) const {
    return counted_.empty() ? FormatBytes(value) : FormatCount(value);
}

std::string FormatTimeLeft(std::optional<std::chrono::seconds> left) {
    if (!left || left->count() < 0 || left->count() >= 100 * 3600)
        return "--:--";
    const auto total = left->count();
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                      static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                      static_cast<long long>(total % 60));
    return text;
}

void ProgressView::Samples::add(ProgressClock::time_point now, std::int64_t bytes) {
    // A restarted item counts from its new start.
    if (!points.empty() && bytes < points.back().second)
        points.clear();
    points.emplace_back(now, bytes);
    while (points.size() > 2 && points[1].first <= now - kSpeedWindow)
        points.pop_front();
}

double ProgressView::Samples::bytesPerSecond() const {
    if (points.size() < 2)
        return 0;
    const double seconds = std::chrono::duration<double>(points.back().first - points.front().first).count();
    return seconds > 0 ? static_cast<double>(points.back().second - points.front().second) / seconds : 0;
}

void ProgressView::observe(const std::vector<ProgressItem>& items, ProgressClock::time_point now) {
    now_ = now;
    items_ = items;
    if (!looked_)
        for (const auto& item : items)
            if (item.state == ProgressItem::State::Finished)
                reported_[item.key] = true;
    looked_ = true;
    std::int64_t done = 0;
    std::map<std::string, Samples> speeds;
    for (const auto& item : items) {
        done += item.doneBytes;
        if (item.state != ProgressItem::State::Running)
            continue;
        auto& samples = speeds[item.key];
        if (auto earlier = itemSpeeds_.find(item.key); earlier != itemSpeeds_.end())
            samples = std::move(earlier->second);
        samples.add(now, item.doneBytes);
    }
    itemSpeeds_ = std::move(speeds);
    totalSpeed_.add(now, done);
}

std::vector<std::string> ProgressView::liveLines(int width) const {
    const std::size_t usable = width > 1 ? static_cast<std::size_t>(width - 1) : 1;
    std::size_t finished = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::size_t labelWidth = 0;
    for (const auto& item : items_) {
        finished += item.state == ProgressItem::State::Finished ? 1 : 0;
        done += item.doneBytes;
        total += item.totalBytes;
        if (item.state == ProgressItem::State::Running)
            labelWidth = std::max(labelWidth, columns(item.name));
    }
    const std::string totalLabel = "Total " + std::to_string(finished) + "/" + std::to_string(items_.size());
    // Long names get a third of the line; the bar takes the rest.
    labelWidth = std::min(std::max(labelWidth, columns(totalLabel)), std::max<std::size_t>(usable / 3, 12));

    const auto write = [this](std::int64_t value) { return amount(value); };
    std::vector<std::string> lines;
    for (const auto& item : items_) {
        if (item.state != ProgressItem::State::Running)
            continue;
        auto speed = itemSpeeds_.find(item.key);
        lines.push_back(liveLine(item.name, labelWidth, item.doneBytes, item.totalBytes,
                                 speed == itemSpeeds_.end() ? 0 : speed->second.bytesPerSecond(), usable,
                                 write));
    }
    lines.push_back(
        liveLine(totalLabel, labelWidth, done, total, totalSpeed_.bytesPerSecond(), usable, write));
    return lines;
}

std::vector<std::string> ProgressView::takeFinishedLines() {
    std::vector<std::string> lines;
    for (const auto& item : items_) {
        if (item.state != ProgressItem::State::Finished || reported_[item.key])
            continue;
        reported_[item.key] = true;
        const std::string size = counted_.empty() ? FormatBytes(item.totalBytes)
                                                  : std::to_string(item.totalBytes) + " " + counted_;
        lines.push_back(item.outcome + "  " + item.name + "  (" + size + ")");
    }
    return lines;
}

std::string ProgressView::summary() const {
    std::size_t finished = 0;
    double bytes = 0;
    for (const auto& item : items_) {
        finished += item.state == ProgressItem::State::Finished ? 1 : 0;
        bytes += static_cast<double>(item.doneBytes);
    }
    const double seconds = std::chrono::duration<double>(now_ - start_).count();
    const std::string items =
        std::to_string(finished) + "/" + std::to_string(items_.size()) + " " + noun_ + ", ";
    if (!counted_.empty())
        return items + std::to_string(static_cast<std::int64_t>(bytes)) + " " + counted_ + ", " +
               std::to_string(static_cast<std::int64_t>(seconds > 0 ? bytes / seconds + 0.5 : 0.0)) + " " +
               counted_ + "/s";
    const double mebibytes = bytes / 1048576.0;
    return items + fixed1(mebibytes) + " MiB, " + fixed1(seconds > 0 ? mebibytes / seconds : 0.0) + " MiB/s";
}

} // namespace tarvik

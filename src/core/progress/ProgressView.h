// What a long run shows of its work: a bar per running item and one for the whole, with bytes (or
// a count of things, such as articles), speed and time left, as lines for a terminal of a given
// width. Fed with the items' state and the time of each look, so that it never reads a clock of
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

struct ProgressItem {
    enum class State { Waiting, Running, Finished };

    std::string key;  // the same item has the same key from one look to the next
    std::string name; // what the person recognises the item by
    // Bytes, or the things a view of counted things counts.
    std::int64_t doneBytes = 0;
    std::int64_t totalBytes = 0;
    State state = State::Waiting;
    std::string outcome; // of a finished item: "Complete", or what went wrong
};

using ProgressClock = std::chrono::steady_clock;

// Bytes as the person reads them: "512 B", "12.3 KiB", "724.7 MiB", "1.2 GiB".
std::string FormatBytes(std::int64_t bytes);
// A count as the person reads it: "950", "12.3k", "4.5M", "1.2G".
std::string FormatCount(std::int64_t count);
// Time left as "0:07", "12:05", "1:02:03"; "--:--" when not known.
std::string FormatTimeLeft(std::optional<std::chrono::seconds> left);

class ProgressView {
public:
    // `noun` names the items in the summary: "3/10 entries, ...". `counted` names what the
    // amounts count ("articles"); empty: they are bytes.
    explicit ProgressView(ProgressClock::time_point start, std::string noun = "entries",
                          std::string counted = {})
        : start_(start), noun_(std::move(noun)), counted_(std::move(counted)) {}

    // Takes a look at the items; speeds come from the looks of the last few seconds.
    void observe(const std::vector<ProgressItem>& items, ProgressClock::time_point now);

    // The lines of the live display for the last look: one per running item, then the whole.
    // No line is wider than `width` - 1 columns, so that no terminal wraps it.
    std::vector<std::string> liveLines(int width) const;

    // A line for each item that finished since the last call: its outcome, name and size. Items
    // finished at the first look were done before this run and get none.
    std::vector<std::string> takeFinishedLines();

    // The items finished so far, the bytes and the average speed of the whole run.
    std::string summary() const;

private:
    struct Samples {
        std::deque<std::pair<ProgressClock::time_point, std::int64_t>> points;
        void add(ProgressClock::time_point now, std::int64_t bytes);
        double bytesPerSecond() const;
    };

    // An amount in the live lines: bytes or a count.
    std::string amount(std::int64_t value) const;

    ProgressClock::time_point start_;
    std::string noun_;
    std::string counted_;
    ProgressClock::time_point now_{};
    std::vector<ProgressItem> items_;
    std::map<std::string, Samples> itemSpeeds_;
    Samples totalSpeed_;
    std::map<std::string, bool> reported_;
    bool looked_ = false;
};

} // namespace tarvik

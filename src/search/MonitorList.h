// The monitored searches: at most four searches that the window repeats by itself every hour, each
// with its own result table, its own auto-download setting and, while a refresh runs, its worker.
#pragma once

#include "core/tables/RecordTable.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class TSearchThread;

inline constexpr std::size_t kMonitorLimit = 4;
// Time between two refreshes of every monitor.
inline constexpr std::chrono::milliseconds kMonitorInterval{3'600'000};
// The pause in front of each monitor's refresh, which gives a worker asked to stop time to end.
inline constexpr std::chrono::milliseconds kMonitorRefreshWait{60'000};
inline constexpr std::size_t kButtonCaptionLength = 8; // characters

inline const std::string kTooManyMonitorsText = "Maximum of 4 items can be monitored!";

// The caption of a monitor's button: the words when they have at most 8 characters, otherwise
// their first 8 characters followed by "...". Characters, not bytes: a word in any script keeps
// whole characters.
std::string ButtonCaptionFor(std::string_view words);

struct TMonitorUnit {
    std::string ButtonCaption;
    std::string SearchText; // trimmed; also the button's hint
    bool AutoDownload = false;
    // The running refresh worker; none when no refresh runs.
    std::shared_ptr<TSearchThread> Worker;
    // The monitor's own result table. It moves with the monitor when an earlier one is closed, and
    // a worker filling it keeps it alive, so that a closed monitor's late results land in its own
    // table and never in the table of the monitor that took its place.
    std::shared_ptr<ResultTable> Table = std::make_shared<ResultTable>();

    bool WorkerRunning() const;
};

// An ordered list that owns its monitors. Positions count from 0; the window's buttons and tables
// count from 1.
class TMonitorList {
public:
    // A new monitor at the end, with empty texts, false and none.
    TMonitorUnit& Add();
    TMonitorUnit& Items(std::size_t index) { return *items_.at(index); }
    const TMonitorUnit& Items(std::size_t index) const { return *items_.at(index); }
    std::size_t Count() const { return items_.size(); }
    // The later monitors move up one position.
    void Delete(std::size_t index);
    void Clear() { items_.clear(); }

    // A share of the monitor, for a step that must learn later whether it still exists.
    std::weak_ptr<TMonitorUnit> Watch(std::size_t index) const { return items_.at(index); }
    std::optional<std::size_t> IndexOf(const TMonitorUnit* monitor) const;
    // The monitor whose refresh worker this is, or null: the worker's monitor may have moved or
    // been closed since it started.
    TMonitorUnit* HoldingWorker(const TSearchThread* worker);

private:
    std::vector<std::shared_ptr<TMonitorUnit>> items_;
};

} // namespace tarvik

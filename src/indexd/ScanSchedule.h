// The scans that `serve --scan-every` runs: every configured server's groups, one round after the
// other with the interval between the end of one round and the start of the next, in a thread of
// its own. Each round writes through a database connection of its own, a batch at a time, so the
// service goes on answering searches and segment lists while it runs.
#pragma once

#include "indexd/ScanConfig.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::indexd {

class HeaderScanner;

class ScanSchedule {
public:
    // `database`: where the index is, as --db names it.
    ScanSchedule(std::string database, std::vector<ScanTarget> targets, std::chrono::seconds interval);
    ~ScanSchedule(); // stops
    ScanSchedule(const ScanSchedule&) = delete;
    ScanSchedule& operator=(const ScanSchedule&) = delete;

    // The first round starts at once.
    void Start();
    // Ends a running scan soon (its batch under way is not stored) and waits for the thread.
    void Stop();

private:
    void run();

    std::string database_;
    std::vector<ScanTarget> targets_;
    std::chrono::seconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    HeaderScanner* current_ = nullptr;
    std::thread thread_;
};

} // namespace tarvik::indexd

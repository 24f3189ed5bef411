// The waits and counts of the download engine, in one place so that tests can shrink them.
#pragma once

#include <chrono>

namespace tarvik {

struct DownloadTiming {
    std::chrono::milliseconds round{1000};      // between two rounds of the manager
    std::chrono::milliseconds retryWait{1000};  // between attempts, after a failure, before the next server
    int attempts = 6;                           // tries per article and server
    std::chrono::milliseconds keepAlive{31000}; // idle time after which connections get "HELP"
};

} // namespace tarvik

// The waits and counts of the download engine, in one place so that tests can shrink them.
#pragma once

#include <chrono>

namespace tarvik {

struct DownloadTiming {
    std::chrono::milliseconds round{1000};      // between two rounds of the manager
    std::chrono::milliseconds retryWait{1000};  // between attempts, after a failure, before the next server
    int attempts = 6;                           // tries per article and server
    std::chrono::milliseconds keepAlive{31000}; // idle time after which connections get "HELP"
    // Connections of a server that could not be opened or got no answer in time, one after another
    // without an answer between them, after which the server is passed over for the entry. Each
    // such failure may cost the whole time limits; an article the server lacks costs `attempts`.
    int serverFailures = 3;
};

} // namespace tarvik

// Threads that free themselves when they end (the download manager, download workers, search
// workers) sign in here, so that the program can wait for them, for a bounded time, at its end.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarvik {

class BackgroundThreads {
public:
    // Marks one running thread for its lifetime.
    class Running {
    public:
        Running();
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };

    static std::size_t count();
    // True when every thread ended within `limit`.
    static bool waitForAll(std::chrono::milliseconds limit);
};

} // namespace tarvik

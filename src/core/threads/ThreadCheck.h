// The check of the thread a call must run on. The tables and the connection pools take no locks:
// each belongs to one thread, and a call from another one is a fault that would otherwise show
// only as a rare race. Checked builds (without NDEBUG, or with TARVIK_THREAD_CHECKS, as the
// sanitizer build has) end the program with a message at such a call; other builds only keep the
// binding, which costs nothing at the call.
#pragma once

#include <atomic>
#include <thread>

#if !defined(NDEBUG) || defined(TARVIK_THREAD_CHECKS)
#define TARVIK_CHECKS_THREADS 1
#else
#define TARVIK_CHECKS_THREADS 0
#endif

namespace tarvik {

inline constexpr bool kThreadChecks = TARVIK_CHECKS_THREADS != 0;

// Writes `what` and that it ran on the wrong thread to standard error and aborts.
[[noreturn]] void WrongThread(const char* what) noexcept;

// The thread an object belongs to: the first thread that checks it. Objects used wholly on one
// worker (a search's staging tables, tables in tests and the command-line tool) thus belong to it.
class OwningThread {
public:
    OwningThread() = default;
    // A copy is a new object: it belongs to the thread that first uses it.
    OwningThread(const OwningThread&) noexcept {}
    // Assigning is using the object: the target keeps its own thread.
    OwningThread& operator=(const OwningThread&) noexcept {
        check("an assignment");
        return *this;
    }

    // In checked builds: binds the object to the calling thread if it belongs to none yet, and ends
    // the program if it belongs to another one. `what` names the call in the message.
    void check([[maybe_unused]] const char* what) const noexcept {
        if constexpr (kThreadChecks) {
            auto current = std::this_thread::get_id();
            auto owner = std::thread::id();
            if (!owner_.compare_exchange_strong(owner, current, std::memory_order_relaxed) &&
                owner != current)
                WrongThread(what);
        }
    }

private:
    mutable std::atomic<std::thread::id> owner_{};
};

} // namespace tarvik

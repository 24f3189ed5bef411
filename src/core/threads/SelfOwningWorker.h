// The one way to run a worker that frees itself when it ends (the download manager, the download
// workers, the search workers): a detached thread that holds the worker and the UI hand-over with
// shared ownership until its last step, signed in with BackgroundThreads for its whole life so that
// the program's end can wait for it. Nobody joins such a thread; a std::jthread member of an object
// its own thread keeps alive would have to join itself.
#pragma once

#include "core/threads/UiDispatcher.h"

#include <functional>
#include <memory>

namespace tarvik {

namespace detail {
void StartDetachedWorker(std::shared_ptr<void> worker, std::shared_ptr<UiDispatcher> ui,
                         std::function<void()> work, std::function<void()> endNotice);
} // namespace detail

// Runs `work(*worker)` on a new thread and returns at once. The thread holds `worker` and `ui`
// until it ends: a window closed meanwhile leaves it a closed hand-over, never a freed one. When
// `work` returns, `endNotice`, if given, is posted to the UI thread, holding what it captures until
// it has run there (a closed hand-over drops it). Throws std::invalid_argument without a worker
// or a hand-over, and std::system_error when no thread can be started.
template <class Worker, class Work>
void StartSelfOwningWorker(std::shared_ptr<Worker> worker, std::shared_ptr<UiDispatcher> ui, Work work,
                           std::function<void()> endNotice = {}) {
    Worker* self = worker.get();
    detail::StartDetachedWorker(
        std::move(worker), std::move(ui), [self, work = std::move(work)]() mutable { work(*self); },
        std::move(endNotice));
}

} // namespace tarvik

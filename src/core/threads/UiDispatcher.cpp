#include "core/threads/UiDispatcher.h"

#include <exception>

namespace tarvik {

struct EventLoopDispatcher::Task {
    std::function<void()> step;
    bool waited = false;
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
};

EventLoopDispatcher::EventLoopDispatcher() : uiThread_(std::this_thread::get_id()) {}

EventLoopDispatcher::~EventLoopDispatcher() {
    close();
}

void EventLoopDispatcher::runAndWait(const std::function<void()>& step) {
    if (isUiThread()) {
        step();
        return;
    }
    auto task = std::make_shared<Task>();
    task->step = step;
    task->waited = true;
    std::unique_lock lock(mutex_);
    if (closed_)
        throw UiDispatcherClosed();
    tasks_.push_back(task);
    wake_.notify_all();
    wake_.wait(lock, [&] { return task->done || task->cancelled; });
    if (task->cancelled)
        throw UiDispatcherClosed();
    if (task->error)
        std::rethrow_exception(task->error);
}

void EventLoopDispatcher::post(std::function<void()> step) {
    auto task = std::make_shared<Task>();
    task->step = std::move(step);
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    tasks_.push_back(std::move(task));
    wake_.notify_all();
}

bool EventLoopDispatcher::runOne(std::unique_lock<std::mutex>& lock) {
    if (tasks_.empty())
        return false;
    auto task = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    try {
        task->step();
    } catch (...) {
        task->error = std::current_exception();
    }
    lock.lock();
    task->done = true;
    if (task->waited)
        wake_.notify_all();
    return true;
}

bool EventLoopDispatcher::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (runOne(lock)) {
        }
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Wake at least every few milliseconds: `done` may depend on state that no step changes.
        wake_.wait_until(lock,
                         std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
                         [&] { return !tasks_.empty(); });
    }
}

void EventLoopDispatcher::processPending() {
    std::unique_lock lock(mutex_);
    for (auto pending = tasks_.size(); pending > 0 && runOne(lock); --pending) {
    }
}

void EventLoopDispatcher::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& task : tasks_)
        task->cancelled = true;
    tasks_.clear();
    wake_.notify_all();
}

} // namespace tarvik

// The hand-over of steps to the UI thread, which alone owns the tables. Workers hand a step over
// and wait for it; the window implements this with its event loop, the command-line tool and the
// tests with EventLoopDispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarvik {

// Thrown to a worker that hands over a step after the UI thread stopped taking them.
class UiDispatcherClosed : public std::runtime_error {
public:
    UiDispatcherClosed() : std::runtime_error("The program is closing") {}
};

class UiDispatcher {
public:
    virtual ~UiDispatcher() = default;
    // Runs `step` on the UI thread and returns when it has run there; an exception it throws is
    // rethrown here. Called on the UI thread itself, it runs the step at once.
    virtual void runAndWait(const std::function<void()>& step) = 0;
    // Queues `step` for the UI thread and returns at once.
    virtual void post(std::function<void()> step) = 0;
    virtual bool isUiThread() const = 0;
};

// A small event loop for programs without a window: the thread that creates it is the UI thread.
class EventLoopDispatcher final : public UiDispatcher {
public:
    EventLoopDispatcher();
    ~EventLoopDispatcher() override;

    void runAndWait(const std::function<void()>& step) override;
    void post(std::function<void()> step) override;
    bool isUiThread() const override { return std::this_thread::get_id() == uiThread_; }

    // Runs queued steps until `done` holds or `limit` has passed; true when `done` held.
    // Must be called on the UI thread.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs the steps queued so far.
    void processPending();
    // Ends the hand-over: waiting and later workers get UiDispatcherClosed.
    void close();

private:
    struct Task;
    bool runOne(std::unique_lock<std::mutex>& lock);

    std::thread::id uiThread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Task>> tasks_;
    bool closed_ = false;
};

} // namespace tarvik

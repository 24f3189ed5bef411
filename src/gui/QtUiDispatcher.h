// The hand-over of steps to the GUI thread for the window: workers queue a step on the Qt event
// loop and wait for it; once the window is closing, waiting and later workers are turned away with
// UiDispatcherClosed instead of blocking, so that nothing waits for an event loop that has ended.
#pragma once

#include "core/threads/UiDispatcher.h"

#include <QObject>

#include <memory>
#include <thread>

namespace tarvik {

class QtUiDispatcher final : public QObject, public UiDispatcher {
public:
    // Must be created on the GUI thread, which it then serves.
    explicit QtUiDispatcher(QObject* parent = nullptr);
    ~QtUiDispatcher() override;

    void runAndWait(const std::function<void()>& step) override;
    void post(std::function<void()> step) override;
    bool isUiThread() const override { return std::this_thread::get_id() == uiThread_; }

    // Stops taking steps: steps not yet run are dropped, their waiting workers get
    // UiDispatcherClosed, and so does every later runAndWait from a worker. Any thread.
    void close();
    bool isClosed() const;

private:
    struct State;
    struct Task;
    std::thread::id uiThread_;
    // Shared with the queued events and the waiting workers, so that neither outlives it.
    std::shared_ptr<State> state_;
};

} // namespace tarvik

#include "gui/QtUiDispatcher.h"

#include <QMetaObject>

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <vector>

namespace tarvik {

struct QtUiDispatcher::Task {
    std::function<void()> step;
    bool started = false;
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
};

struct QtUiDispatcher::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = false;
    // Steps handed over and not started yet; close() cancels them.
    std::list<std::shared_ptr<Task>> pending;

    // On the GUI thread, from the queued event.
    void run(const std::shared_ptr<Task>& task) {
        {
            std::lock_guard lock(mutex);
            pending.remove(task);
            if (task->cancelled || closed)
                return;
            task->started = true;
        }
        try {
            task->step();
        } catch (...) {
            task->error = std::current_exception();
        }
        std::lock_guard lock(mutex);
        task->done = true;
        wake.notify_all();
    }
};

QtUiDispatcher::QtUiDispatcher(QObject* parent)
    : QObject(parent), uiThread_(std::this_thread::get_id()), state_(std::make_shared<State>()) {}

QtUiDispatcher::~QtUiDispatcher() {
    close();
}

void QtUiDispatcher::runAndWait(const std::function<void()>& step) {
    if (isUiThread()) {
        step();
        return;
    }
    auto state = state_;
    auto task = std::make_shared<Task>();
    task->step = step;
    {
        std::lock_guard lock(state->mutex);
        if (state->closed)
            throw UiDispatcherClosed();
        state->pending.push_back(task);
    }
    // Our own wait instead of a blocking queued call: a blocking call cannot be called off when the
    // event loop ends, and would then return as if the step had run.
    QMetaObject::invokeMethod(
        this, [state, task] { state->run(task); }, Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    state->wake.wait(lock, [&] { return task->done || task->cancelled; });
    if (!task->done)
        throw UiDispatcherClosed();
    if (task->error)
        std::rethrow_exception(task->error);
}

void QtUiDispatcher::post(std::function<void()> step) {
    auto state = state_;
    auto task = std::make_shared<Task>();
    task->step = std::move(step);
    {
        std::lock_guard lock(state->mutex);
        if (state->closed)
            return;
        state->pending.push_back(task);
    }
    QMetaObject::invokeMethod(
        this, [state, task] { state->run(task); }, Qt::QueuedConnection);
}

void QtUiDispatcher::close() {
    // What the dropped steps hold goes here, not with their queued events: a worker's end notice may
    // hold the last reference to this very dispatcher, and an event that is never taken is freed
    // only in the application's own clean-up, where freeing a dispatcher hangs.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        for (auto& task : state_->pending) {
            task->cancelled = true;
            dropped.push_back(std::move(task->step));
        }
        state_->pending.clear();
        state_->wake.notify_all();
    }
    // Nothing after this: freeing the steps may free the dispatcher.
}

bool QtUiDispatcher::isClosed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

} // namespace tarvik

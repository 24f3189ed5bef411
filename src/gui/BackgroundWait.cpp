#include "gui/BackgroundWait.h"

#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <thread>

namespace tarvik {

void RunWhileEventsGoOn(const std::function<void()>& step) {
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            step();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued, so that it takes effect even when the step ends before the loop has started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tarvik

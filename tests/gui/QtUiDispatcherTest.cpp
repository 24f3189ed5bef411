#include "gui/QtUiDispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tarvik {
namespace {

// Runs the GUI thread's events until `done` holds, for at most five seconds.
template <class Done> bool processUntil(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(QtUiDispatcherTest, AWorkersStepRunsOnTheGuiThreadAndItsErrorComesBack) {
    QtUiDispatcher ui;
    std::thread::id ranOn;
    auto worker = std::async(std::launch::async, [&] {
        ui.runAndWait([&] { ranOn = std::this_thread::get_id(); });
        ui.runAndWait([] { throw std::runtime_error("step failed"); });
    });
    ASSERT_TRUE(
        processUntil([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_THROW(worker.get(), std::runtime_error);
}

TEST(QtUiDispatcherTest, OnTheGuiThreadAStepRunsAtOnce) {
    QtUiDispatcher ui;
    bool ran = false;
    ui.runAndWait([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(ui.isUiThread());
}

TEST(QtUiDispatcherTest, ClosingTurnsAwayAWaitingWorkerWithoutRunningItsStep) {
    QtUiDispatcher ui;
    std::atomic<bool> stepRan = false;
    std::atomic<bool> handedOver = false;
    auto worker = std::async(std::launch::async, [&] {
        handedOver = true;
        ui.runAndWait([&] { stepRan = true; });
    });
    // The GUI thread takes no events here, as in a close sequence that never returns to the loop.
    while (!handedOver)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ui.close();
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(worker.get(), UiDispatcherClosed);
    QCoreApplication::processEvents();
    EXPECT_FALSE(stepRan);
    // Later workers are turned away at once.
    auto late = std::async(std::launch::async, [&] { ui.runAndWait([] {}); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_THROW(late.get(), UiDispatcherClosed);
}

TEST(QtUiDispatcherTest, PostedStepsRunLaterInOrderAndNotAfterClose) {
    QtUiDispatcher ui;
    std::vector<int> order;
    std::thread([&] {
        ui.post([&] { order.push_back(1); });
        ui.post([&] { order.push_back(2); });
    }).join();
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(processUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    ui.post([&] { order.push_back(3); });
    ui.close();
    ui.post([&] { order.push_back(4); });
    QCoreApplication::processEvents();
    EXPECT_EQ(order.size(), 2u);
}

TEST(QtUiDispatcherTest, ClosingLetsGoOfWhatTheDroppedStepsHold) {
    // A worker's end notice holds the worker, which holds the dispatcher; left in the event queue,
    // it would free the dispatcher in the application's clean-up, where that hangs.
    QtUiDispatcher ui;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::thread([&, held] { ui.post([held] {}); }).join();
    held.reset();
    ASSERT_FALSE(watch.expired());
    ui.close();
    EXPECT_TRUE(watch.expired());
    QCoreApplication::processEvents();
}

} // namespace
} // namespace tarvik

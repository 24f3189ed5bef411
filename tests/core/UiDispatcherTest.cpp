/*
 * Tests EventLoopDispatcher: steps a worker hands to runAndWait run on the thread driving the
 * loop, in the order given, and a step's exception is rethrown in the worker. A step handed over
 * on that thread runs at once, and close() frees a worker still waiting.
 */
#include "core/threads/UiDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopDispatcher, WorkersStepsRunOnTheUiThreadInOrderAndErrorsReachTheWorker) {
    EventLoopDispatcher ui;
    auto uiThread = std::this_thread::get_id();
    std::vector<int> order;
    // Atomic because the worker writes it and the runUntil predicate reads it on this thread;
    // storing it after workerSaw also makes that string visible here once the load sees true.
    std::atomic<bool> workerDone{false};
    std::string workerSaw;
    std::jthread worker([&] {
        for (int i = 0; i < 100; ++i)
            ui.runAndWait([&, i] {
                EXPECT_EQ(std::this_thread::get_id(), uiThread);
                order.push_back(i);
            });
        try {
            ui.runAndWait([] { throw std::runtime_error("Missing Segment"); });
        } catch (const std::runtime_error& error) {
            workerSaw = error.what();
        }
        workerDone = true;
    });
    ASSERT_TRUE(ui.runUntil([&] { return workerDone.load(); }, 10s));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(workerSaw, "Missing Segment");
}

TEST(EventLoopDispatcher, AStepHandedOverOnTheUiThreadRunsAtOnce) {
    EventLoopDispatcher ui;
    bool ran = false;
    // No loop is running here, so the step can only have run if it ran inline.
    ui.runAndWait([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(EventLoopDispatcher, ClosingReleasesAWaitingWorker) {
    EventLoopDispatcher ui;
    std::atomic<bool> released{false};
    std::jthread worker([&] {
        try {
            ui.runAndWait([] {});
        } catch (const UiDispatcherClosed&) {
            released = true;
        }
    });
    // Close without ever running the loop: the worker must not wait for ever.
    while (true) {
        std::this_thread::sleep_for(1ms);
        ui.close();
        if (released)
            break;
    }
    worker.join();
    EXPECT_TRUE(released);
}

} // namespace
} // namespace tarvik

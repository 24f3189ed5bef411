/*
 * Tests StartSelfOwningWorker, which runs a job's work on a counted background thread and then
 * posts an end notice to a UI dispatcher. The worker holds the job and the dispatcher until both
 * its thread and its notice are done, so callers may drop their own pointers right after the
 * start. If the dispatcher has closed by then, the notice is dropped instead of run. Without a
 * dispatcher the call throws before any thread starts.
 */
#include "core/threads/SelfOwningWorker.h"
#include "core/threads/BackgroundThreads.h"
#include "core/threads/UiDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

struct Job {
    std::atomic<bool> worked{false};
};

TEST(SelfOwningWorker, LivesUntilItsEndNoticeHasRunOnTheUiThread) {
    auto ui = std::make_shared<EventLoopDispatcher>();
    auto job = std::make_shared<Job>();
    std::weak_ptr<Job> watch = job;
    // The gate keeps the work blocked until the test has dropped its own pointer to the job. This
    // makes the later expiry check show the worker's own hold rather than the outcome of a race.
    std::promise<void> gate;
    bool noticeRan = false;
    bool aliveAtNotice = false;
    std::thread::id noticeThread;
    auto before = BackgroundThreads::count();

    StartSelfOwningWorker(
        job, ui,
        [opened = gate.get_future().share()](Job& self) {
            opened.wait();
            self.worked = true;
        },
        [&, job] {
            noticeRan = true;
            // The notice captures its own copy of job, so reading worked here also shows that the
            // job is still alive when the notice runs.
            aliveAtNotice = job->worked;
            noticeThread = std::this_thread::get_id();
        });
    EXPECT_EQ(BackgroundThreads::count(), before + 1) << "counted from its start";
    job.reset();
    EXPECT_FALSE(watch.expired()) << "the worker's thread holds it";
    gate.set_value();

    // runUntil pumps the event loop on the test thread, so a notice that runs here was handed to
    // the UI dispatcher and not run on the worker thread.
    ASSERT_TRUE(ui->runUntil([&] { return noticeRan; }, 10s));
    EXPECT_TRUE(aliveAtNotice);
    EXPECT_EQ(noticeThread, std::this_thread::get_id());
    ASSERT_TRUE(BackgroundThreads::waitForAll(10s));
    EXPECT_TRUE(watch.expired()) << "the worker is freed once its thread and its notice are done";
}

TEST(SelfOwningWorker, KeepsTheHandOverAliveAndEndsEvenWhenItHasClosed) {
    // The window goes while the worker runs: the worker still reaches a hand-over, a closed one, and
    // its notice is dropped instead of run.
    auto ui = std::make_shared<EventLoopDispatcher>();
    std::weak_ptr<EventLoopDispatcher> watch = ui;
    auto job = std::make_shared<Job>();
    std::promise<void> gate;
    std::atomic<bool> refused{false};
    std::atomic<bool> noticeRan{false};

    StartSelfOwningWorker(
        job, ui,
        [&, opened = gate.get_future().share(), dispatcher = std::weak_ptr<EventLoopDispatcher>(ui)](Job&) {
            opened.wait();
            try {
                if (auto held = dispatcher.lock())
                    held->runAndWait([] {});
            } catch (const UiDispatcherClosed&) {
                refused = true;
            }
        },
        [&] { noticeRan = true; });
    // Closing and dropping the dispatcher before opening the gate makes the work meet a hand-over
    // that is already closed; runAndWait then throws UiDispatcherClosed.
    ui->close();
    ui.reset();
    EXPECT_FALSE(watch.expired()) << "the worker's thread holds the hand-over";
    gate.set_value();
    ASSERT_TRUE(BackgroundThreads::waitForAll(10s));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(noticeRan);
    EXPECT_TRUE(watch.expired());
    job.reset();
}

TEST(SelfOwningWorker, WithoutAHandOverNothingStarts) {
    auto before = BackgroundThreads::count();
    // The notice argument is left out here, and the count afterwards shows that no thread was
    // started.
    EXPECT_THROW(StartSelfOwningWorker(std::make_shared<Job>(), nullptr, [](Job&) {}), std::invalid_argument);
    EXPECT_EQ(BackgroundThreads::count(), before);
}

} // namespace
} // namespace tarvik

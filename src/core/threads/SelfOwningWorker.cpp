#include "core/threads/SelfOwningWorker.h"

#include "core/threads/BackgroundThreads.h"

#include <stdexcept>
#include <thread>

namespace tarvik::detail {

void StartDetachedWorker(std::shared_ptr<void> worker, std::shared_ptr<UiDispatcher> ui,
                         std::function<void()> work, std::function<void()> endNotice) {
    if (!worker || !ui)
        throw std::invalid_argument("a worker needs itself and a UI hand-over to start");
    // Counted from before the thread exists: whoever waits for the background threads right after
    // this start must wait for this one too.
    auto running = std::make_unique<BackgroundThreads::Running>();
    std::thread([worker = std::move(worker), ui = std::move(ui), work = std::move(work),
                 endNotice = std::move(endNotice), running = std::move(running)]() mutable {
        work();
        work = nullptr;
        if (endNotice) {
            try {
                ui->post(std::move(endNotice));
            } catch (...) {
                // Without memory for the notice the worker still ends; nobody hears of it.
            }
        }
        endNotice = nullptr;
        // The thread frees itself: its references go before it stops counting as running, so that
        // whoever waited for the background threads finds nothing of it left in use.
        worker.reset();
        ui.reset();
        running.reset();
    }).detach();
}

} // namespace tarvik::detail

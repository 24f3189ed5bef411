#include "core/threads/BackgroundThreads.h"

#include <condition_variable>
#include <mutex>

namespace tarvik {
namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

Registry& registry() {
    static Registry* instance = new Registry; // never destroyed: threads may end after main returns
    return *instance;
}

} // namespace

BackgroundThreads::Running::Running() {
    std::lock_guard lock(registry().mutex);
    ++registry().running;
}

BackgroundThreads::Running::~Running() {
    std::lock_guard lock(registry().mutex);
    --registry().running;
    registry().ended.notify_all();
}

std::size_t BackgroundThreads::count() {
    std::lock_guard lock(registry().mutex);
    return registry().running;
}

bool BackgroundThreads::waitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(registry().mutex);
    return registry().ended.wait_for(lock, limit, [] { return registry().running == 0; });
}

} // namespace tarvik

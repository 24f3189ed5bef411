#include "par2/WorkerPool.h"

#include <algorithm>

namespace tarvik::par2 {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { loop(i); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void WorkerPool::start(std::function<void(std::size_t)> job) {
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        running_ = threads_.size();
        ++generation_;
    }
    wake_.notify_all();
}

void WorkerPool::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
}

void WorkerPool::loop(std::size_t worker) {
    std::size_t seen = 0;
    for (;;) {
        std::function<void(std::size_t)> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            job = job_;
        }
        job(worker);
        {
            std::lock_guard lock(mutex_);
            if (--running_ == 0)
                done_.notify_all();
        }
    }
}

} // namespace tarvik::par2

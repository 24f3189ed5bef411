// A fixed set of threads that run one job at a time, each thread on its own share; the caller
// may do other work (read the next batch) while the job runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvik::par2 {

class WorkerPool {
public:
    // 0 threads means one per processor.
    explicit WorkerPool(std::size_t threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return threads_.size(); }
    // Starts job(worker) on every thread; the previous job must have been waited for.
    void start(std::function<void(std::size_t worker)> job);
    void wait();
    void run(std::function<void(std::size_t worker)> job) {
        start(std::move(job));
        wait();
    }

private:
    void loop(std::size_t worker);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void(std::size_t)> job_;
    std::size_t generation_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

} // namespace tarvik::par2

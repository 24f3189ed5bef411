#include "indexd/ScanSchedule.h"

#include "indexd/HeaderScanner.h"
#include "indexd/store/IndexStore.h"

#include <exception>
#include <iostream>

namespace tarvik::indexd {

ScanSchedule::ScanSchedule(std::string database, std::vector<ScanTarget> targets,
                           std::chrono::seconds interval)
    : database_(std::move(database)), targets_(std::move(targets)), interval_(interval) {}

ScanSchedule::~ScanSchedule() {
    Stop();
}

void ScanSchedule::Start() {
    thread_ = std::thread([this] { run(); });
}

void ScanSchedule::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (current_)
            current_->Abort();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ScanSchedule::run() {
    for (;;) {
        for (const auto& target : targets_) {
            try {
                auto database = OpenIndexStore(database_);
                ScanOptions options;
                options.connections = target.connections;
                if (target.compress)
                    options.compression = *target.compress ? ScanCompression::Always : ScanCompression::Never;
                HeaderScanner scanner(*database, target.server, options);
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_)
                        return;
                    current_ = &scanner;
                }
                std::vector<GroupScanResult> results;
                try {
                    results = scanner.Scan(target.groups);
                } catch (...) {
                    std::lock_guard lock(mutex_);
                    current_ = nullptr;
                    throw;
                }
                {
                    std::lock_guard lock(mutex_);
                    current_ = nullptr;
                }
                for (const auto& result : results)
                    std::cerr << "scan " << ServerKey(target.server) << " " << DescribeScan(result)
                              << std::endl;
            } catch (const std::exception& error) {
                std::cerr << "scan " << ServerKey(target.server) << ": " << error.what() << std::endl;
            }
        }
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; }))
            return;
    }
}

} // namespace tarvik::indexd

#include "core/util/CrcBook.h"

namespace tarvik {

void CrcBook::SetSliceSize(const std::string& subjectId, std::uint64_t sliceSize) {
    std::lock_guard lock(mutex_);
    auto [at, added] = sliceSizes_.insert_or_assign(subjectId, sliceSize);
    if (!added)
        return;
    sliceSizeOrder_.push_back(subjectId);
    while (sliceSizeOrder_.size() > kMaxSliceSizes) {
        sliceSizes_.erase(sliceSizeOrder_.front());
        sliceSizeOrder_.pop_front();
    }
}

std::uint64_t CrcBook::SliceSizeFor(const std::string& subjectId) const {
    std::lock_guard lock(mutex_);
    auto found = sliceSizes_.find(subjectId);
    return found == sliceSizes_.end() ? 0 : found->second;
}

void CrcBook::Record(const std::filesystem::path& file, std::vector<CrcRun> runs) {
    std::error_code error;
    Noted noted;
    noted.size = std::filesystem::file_size(file, error);
    if (error)
        return;
    noted.changed = std::filesystem::last_write_time(file, error);
    if (error)
        return;
    noted.runs = std::move(runs);
    std::lock_guard lock(mutex_);
    auto [at, added] = files_.try_emplace(file);
    if (!added)
        runs_ -= at->second.runs.size();
    else
        fileOrder_.push_back(file);
    runs_ += noted.runs.size();
    at->second = std::move(noted);
    while (runs_ > kMaxRuns && fileOrder_.size() > 1) {
        if (auto oldest = files_.find(fileOrder_.front()); oldest != files_.end()) {
            runs_ -= oldest->second.runs.size();
            files_.erase(oldest);
        }
        fileOrder_.pop_front();
    }
}

std::optional<std::vector<CrcRun>> CrcBook::RunsOf(const std::filesystem::path& file) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        return std::nullopt;
    const auto changed = std::filesystem::last_write_time(file, error);
    if (error)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = files_.find(file);
    if (found == files_.end() || found->second.size != size || found->second.changed != changed)
        return std::nullopt;
    return found->second.runs;
}

} // namespace tarvik

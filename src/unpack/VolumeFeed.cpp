#include "unpack/VolumeFeed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik::unpack {
namespace {

constexpr std::size_t BlockSize = 1 << 20;

} // namespace

VolumeFeed::VolumeFeed(std::vector<std::filesystem::path> volumes)
    : volumes_(std::move(volumes)), sizes_(volumes_.size()), presumed_(volumes_.size()),
      files_(volumes_.size(), -1), buffer_(BlockSize) {}

VolumeFeed::~VolumeFeed() {
    for (int fd : files_)
        if (fd >= 0)
            ::close(fd);
}

void VolumeFeed::VolumeReady(std::size_t index) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(volumes_.at(index), ec);
    std::lock_guard lock(mutex_);
    if (ec || (presumed_[index] && *presumed_[index] != size))
        givenUp_ = true;
    else
        sizes_[index] = size;
    changed_.notify_all();
}

void VolumeFeed::GiveUp() {
    std::lock_guard lock(mutex_);
    givenUp_ = true;
    changed_.notify_all();
}

void VolumeFeed::NoMoreVolumes() {
    std::lock_guard lock(mutex_);
    noMore_ = true;
    changed_.notify_all();
}

bool VolumeFeed::GivenUp() const {
    std::lock_guard lock(mutex_);
    return givenUp_;
}

bool VolumeFeed::AllReady() const {
    std::lock_guard lock(mutex_);
    return std::all_of(sizes_.begin(), sizes_.end(), [](const auto& size) { return size.has_value(); });
}

std::uint64_t VolumeFeed::ExpectedSize() const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes_.size(); ++i)
        total += sizes_[i] ? *sizes_[i] : (i + 1 < sizes_.size() && sizes_[0] ? *sizes_[0] : 0);
    return total;
}

bool VolumeFeed::WaitReady(std::size_t index, std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return givenUp_ || noMore_ || sizes_[index].has_value(); });
    return !givenUp_ && sizes_[index].has_value();
}

std::optional<std::uint64_t> VolumeFeed::SizeOf(std::size_t index, std::unique_lock<std::mutex>& lock) {
    if (givenUp_)
        return std::nullopt;
    if (sizes_[index])
        return sizes_[index];
    // A reader that seeks to the end first (7z, zip) gets there before the volumes between: they
    // are counted at the first one's size, and the feed is given up if one of them turns out other.
    if (index + 1 < sizes_.size() && index > 0 && sizes_[0]) {
        presumed_[index] = sizes_[0];
        return sizes_[0];
    }
    if (!WaitReady(index, lock))
        return std::nullopt;
    return sizes_[index];
}

int VolumeFeed::FileOf(std::size_t index) {
    if (files_[index] >= 0)
        return files_[index];
    // One volume open at a time, besides the first (readers go back to its start after the end).
    for (std::size_t i = 1; i < files_.size(); ++i)
        if (files_[i] >= 0) {
            ::close(files_[i]);
            files_[i] = -1;
        }
    files_[index] = ::open(volumes_[index].c_str(), O_RDONLY | O_CLOEXEC);
    return files_[index];
}

long VolumeFeed::Read(const void** block) {
    std::unique_lock lock(mutex_);
    std::uint64_t begin = 0;
    std::size_t index = 0;
    std::uint64_t size = 0;
    for (; index < volumes_.size(); ++index) {
        // A volume not in place is passed over only by a reader that went to the end first;
        // a reader going front to back waits for it.
        const bool passing = !sizes_[index] && index > 0 && index + 1 < volumes_.size() && sizes_[0] &&
                             position_ >= begin + *sizes_[0];
        if (!passing && !WaitReady(index, lock))
            return -1;
        auto known = SizeOf(index, lock);
        if (!known)
            return -1;
        size = *known;
        if (position_ < begin + size)
            break;
        begin += size;
    }
    if (index == volumes_.size())
        return 0;
    if (!WaitReady(index, lock))
        return -1;
    lock.unlock();
    const int fd = FileOf(index);
    if (fd < 0)
        return -1;
    const auto at = position_ - begin;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size - at));
    ssize_t got;
    do
        got = ::pread(fd, buffer_.data(), wanted, static_cast<off_t>(at));
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return -1;
    position_ += static_cast<std::uint64_t>(got);
    *block = buffer_.data();
    return static_cast<long>(got);
}

std::int64_t VolumeFeed::Seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<std::int64_t>(position_);
    } else if (whence == SEEK_END) {
        std::unique_lock lock(mutex_);
        for (std::size_t i = 0; i < volumes_.size(); ++i) {
            auto size = SizeOf(i, lock);
            if (!size)
                return -1;
            base += static_cast<std::int64_t>(*size);
        }
    }
    if (base + offset < 0)
        return -1;
    position_ = static_cast<std::uint64_t>(base + offset);
    return static_cast<std::int64_t>(position_);
}

std::int64_t VolumeFeed::Skip(std::int64_t request) {
    if (request <= 0 || GivenUp())
        return 0;
    position_ += static_cast<std::uint64_t>(request);
    return request;
}

} // namespace tarvik::unpack

#include "unpack/VolumeFeed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarvik::unpack {
namespace {

// What one read hands over: small enough for the unpack's progress to move.
constexpr std::uint64_t BlockSize = 8 << 20;

} // namespace

VolumeFeed::VolumeFeed(std::vector<std::filesystem::path> volumes)
    : volumes_(std::move(volumes)), sizes_(volumes_.size()), presumed_(volumes_.size()),
      mapped_(volumes_.size()) {}

VolumeFeed::~VolumeFeed() {
    for (auto& mapping : mapped_)
        Unmap(mapping);
}

void VolumeFeed::Unmap(Mapping& mapping) {
    if (mapping.data)
        ::munmap(mapping.data, mapping.size);
    if (mapping.file >= 0)
        ::close(mapping.file);
    mapping = {};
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

const char* VolumeFeed::MappedOf(std::size_t index, std::uint64_t size) {
    if (mapped_[index].data)
        return static_cast<const char*>(mapped_[index].data);
    // The block handed out last is the reader's until this call: an older mapping may go.
    for (std::size_t i = 1; i < mapped_.size(); ++i)
        Unmap(mapped_[i]);
    const int fd = ::open(volumes_[index].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    mapped_[index] = {data, static_cast<std::size_t>(size), fd};
    return static_cast<const char*>(data);
}

std::optional<VolumeFeed::Place> VolumeFeed::PlaceOf(const void* block, std::size_t length) const {
    const auto* at = static_cast<const char*>(block);
    for (const auto& mapping : mapped_) {
        const auto* begin = static_cast<const char*>(mapping.data);
        if (begin && at >= begin && at + length <= begin + mapping.size)
            return Place{mapping.file, static_cast<std::uint64_t>(at - begin)};
    }
    return std::nullopt;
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
    const char* data = MappedOf(index, size);
    if (!data)
        return -1;
    const auto at = position_ - begin;
    const auto length = std::min(BlockSize, size - at);
    position_ += length;
    *block = data + at;
    return static_cast<long>(length);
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

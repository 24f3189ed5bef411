#include "core/util/ByteStream.h"

#include "core/util/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {

std::size_t ByteStream::read(void* destination, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t copied = 0;
    while (copied < count) {
        if (next_ == end_ && !refill())
            break;
        std::size_t chunk = std::min<std::size_t>(count - copied, static_cast<std::size_t>(end_ - next_));
        std::memcpy(out + copied, next_, chunk);
        next_ += chunk;
        copied += chunk;
    }
    return copied;
}

MemoryStream::MemoryStream(std::string data) : data_(std::move(data)) {
    seek(0);
}

std::uint64_t MemoryStream::position() const {
    return static_cast<std::uint64_t>(next_ - reinterpret_cast<const std::uint8_t*>(data_.data()));
}

void MemoryStream::seek(std::uint64_t offset) {
    auto* begin = reinterpret_cast<const std::uint8_t*>(data_.data());
    end_ = begin + data_.size();
    next_ = begin + std::min<std::uint64_t>(offset, data_.size());
}

void MemoryStream::append(std::string_view bytes) {
    auto offset = position();
    data_.append(bytes);
    seek(offset);
}

FileStream::FileStream(const std::filesystem::path& path, std::size_t bufferSize)
    : path_(path), buffer_(std::max<std::size_t>(bufferSize, 1), '\0') {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw FileError("Cannot open \"" + path.string() + "\": " + std::strerror(errno));
    seek(0);
}

FileStream::~FileStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::uint64_t FileStream::position() const {
    return bufferOffset_ +
           static_cast<std::uint64_t>(next_ - reinterpret_cast<const std::uint8_t*>(buffer_.data()));
}

std::uint64_t FileStream::size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        throw FileError("Cannot read \"" + path_.string() + "\": " + std::strerror(errno));
    return static_cast<std::uint64_t>(info.st_size);
}

void FileStream::seek(std::uint64_t offset) {
    bufferOffset_ = offset;
    next_ = end_ = reinterpret_cast<const std::uint8_t*>(buffer_.data());
}

bool FileStream::refill() {
    bufferOffset_ = position();
    for (;;) {
        ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(bufferOffset_));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileError("Cannot read \"" + path_.string() + "\": " + std::strerror(errno));
        next_ = reinterpret_cast<const std::uint8_t*>(buffer_.data());
        end_ = next_ + got;
        return got > 0;
    }
}

} // namespace tarvik

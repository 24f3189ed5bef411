#include "decoding/DecoderFiles.h"

#include "core/util/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik {
namespace {

[[noreturn]] void Fail(const char* what, const std::string& path) {
    const int error = errno;
    throw FileError(std::string(what) + " " + path + ": " + std::strerror(error), error);
}

std::uint64_t SizeOf(int fd, const std::string& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        Fail("Cannot read the size of", path);
    return static_cast<std::uint64_t>(status.st_size);
}

void SeekTo(int fd, std::uint64_t offset, const std::string& path) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        Fail("Cannot seek in", path);
}

void CloseQuietly(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

DecoderInputFile::~DecoderInputFile() {
    close();
}

bool DecoderInputFile::open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    path_ = path;
    position_ = 0;
    return fd_ >= 0;
}

void DecoderInputFile::close() {
    CloseQuietly(fd_);
}

std::size_t DecoderInputFile::read(void* buffer, std::size_t size) {
    if (fd_ < 0)
        throw FileError("Read from a file that is not open: " + path_);
    std::size_t done = 0;
    auto* bytes = static_cast<char*>(buffer);
    while (done < size) {
        ssize_t got = ::read(fd_, bytes + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Fail("Cannot read", path_);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    position_ += done;
    return done;
}

void DecoderInputFile::seek(std::uint64_t offset) {
    SeekTo(fd_, offset, path_);
    position_ = offset;
}

std::uint64_t DecoderInputFile::size() const {
    return SizeOf(fd_, path_);
}

DecoderOutputFile::~DecoderOutputFile() {
    close();
}

bool DecoderOutputFile::open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    path_ = path;
    position_ = 0;
    return fd_ >= 0;
}

void DecoderOutputFile::close() {
    CloseQuietly(fd_);
}

std::uint64_t DecoderOutputFile::size() const {
    if (fd_ < 0)
        throw FileError("No output file is open");
    return SizeOf(fd_, path_);
}

void DecoderOutputFile::seek(std::uint64_t offset) {
    if (fd_ < 0)
        throw FileError("Seek without an open output file");
    SeekTo(fd_, offset, path_);
    position_ = offset;
}

void DecoderOutputFile::write(const void* data, std::size_t size) {
    if (fd_ < 0)
        throw FileError("Write without an open output file");
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(fd_, bytes + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            Fail("Cannot write", path_);
        done += static_cast<std::size_t>(put);
    }
    position_ += size;
}

std::uint64_t DecoderOutputFile::extendTo(std::uint64_t offset) {
    std::uint64_t end = size();
    if (offset > end) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            errno = EFBIG;
            Fail("Cannot lengthen", path_);
        }
        int result;
        do
            result = ::ftruncate(fd_, static_cast<off_t>(offset));
        while (result != 0 && errno == EINTR);
        if (result != 0)
            Fail("Cannot lengthen", path_);
    }
    seek(offset);
    return offset > end ? offset - end : 0;
}

} // namespace tarvik

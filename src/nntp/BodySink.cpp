#include "nntp/BodySink.h"

#include "core/util/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik {

namespace {

[[noreturn]] void ThrowFileError(const char* what, const std::filesystem::path& path, int error) {
    throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(error), error);
}

} // namespace

FileBodySink::FileBodySink(std::filesystem::path path, std::size_t bufferSize)
    : path_(std::move(path)), bufferSize_(bufferSize) {}

FileBodySink::~FileBodySink() {
    close();
}

void FileBodySink::begin() {
    close();
    buffer_.clear();
    buffer_.reserve(bufferSize_);
    size_ = 0;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        ThrowFileError("Cannot create", path_, errno);
}

void FileBodySink::write(std::string_view bytes) {
    size_ += bytes.size();
    // A run as large as the network hands over goes out as it is: copying it into the buffer
    // first costs more than the call it saves. Only small pieces are gathered.
    if (bytes.size() >= kDirectRun) {
        writeToFile(buffer_);
        buffer_.clear();
        writeToFile(bytes);
        return;
    }
    if (buffer_.size() + bytes.size() > bufferSize_) {
        writeToFile(buffer_);
        buffer_.clear();
    }
    buffer_.append(bytes);
}

void FileBodySink::end() {
    writeToFile(buffer_);
    buffer_.clear();
    if (fd_ >= 0 && ::close(fd_) != 0) {
        fd_ = -1;
        ThrowFileError("Cannot write", path_, errno);
    }
    fd_ = -1;
}

void FileBodySink::writeToFile(std::string_view bytes) {
    if (fd_ < 0 && !bytes.empty())
        ThrowFileError("Cannot write", path_, EBADF);
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ThrowFileError("Cannot write", path_, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void FileBodySink::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace tarvik

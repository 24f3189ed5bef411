#include "core/util/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarvik {
namespace {

std::string describe(const std::filesystem::path& path, const char* what, int error) {
    return std::string(what) + " \"" + path.string() + "\": " + std::strerror(error);
}

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int error) {
    throw FileError(describe(path, what, error), error);
}

// Closes the descriptor and removes the temporary file unless the write was completed.
class TemporaryFile {
public:
    TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TemporaryFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!committed_)
            ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    void commit() { committed_ = true; }

private:
    std::filesystem::path path_;
    int fd_;
    bool committed_ = false;
};

std::filesystem::path temporaryNameFor(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    auto name = path.filename().string() + ".tmp" + std::to_string(::getpid()) + "-" +
                std::to_string(random() % 1000000000);
    return path.parent_path() / name;
}

// Removes the temporary files of `path` that writers left when they were killed before their
// rename: those whose process id (the digits after ".tmp") names no running process. A process
// that still runs may be writing its own, so its files stay.
void removeOrphanedTemporaries(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + ".tmp";
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(path.parent_path().empty() ? "." : path.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix))
            continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        auto dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos ||
            rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos || dash > 9)
            continue;
        auto pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            std::filesystem::remove(entry.path(), error);
    }
}

void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string ReadWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(path, "Cannot open", errno);
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int error = errno;
            ::close(fd);
            fail(path, "Cannot read", error);
        }
        if (got == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

void WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
    auto temporary = temporaryNameFor(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        fail(path, "Cannot write", errno);
    TemporaryFile file(temporary, fd);
    ::fchmod(fd, mode); // the umask must not widen or narrow what the caller asked for

    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(path, "Cannot write", errno);
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0 || file.close() != 0)
        fail(path, "Cannot write", errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail(path, "Cannot replace", errno);
    file.commit();
    removeOrphanedTemporaries(path);
    syncFolder(path.parent_path());
}

bool IsOutOfSpace(int error) {
    return error == ENOSPC || error == EDQUOT;
}

bool IsOutOfSpace(const std::exception& failure) {
    if (const auto* file = dynamic_cast<const FileError*>(&failure))
        return IsOutOfSpace(file->error());
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
        return (system->code().category() == std::generic_category() ||
                system->code().category() == std::system_category()) &&
               IsOutOfSpace(system->code().value());
    return false;
}

void CopyFileBytes(const std::filesystem::path& from, const std::filesystem::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail(from, "Cannot open", errno);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        fail(to, "Cannot create", error);
    }
    std::string buffer(1 << 20, '\0');
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(in);
            ::close(out);
            fail(from, "Cannot read", error);
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                const int error = errno;
                ::close(in);
                ::close(out);
                fail(to, "Cannot write", error);
            }
            done += put;
        }
    }
    ::close(in);
    if (::close(out) != 0)
        fail(to, "Cannot write", errno);
}

void MoveFileIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
        return;
    if (errno != EXDEV)
        fail(to, "Cannot move into", errno);
    const auto temporary = temporaryNameFor(to);
    try {
        CopyFileBytes(from, temporary);
    } catch (const FileError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(to, "Cannot move into", error);
    }
    ::unlink(from.c_str());
}

void ReplaceUserFile(const std::filesystem::path& path, std::string_view data, mode_t newFileMode) {
    namespace fs = std::filesystem;
    // Followed link by link, so that a link to a file not made yet still names where it goes.
    fs::path target = path;
    for (int hops = 0;; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(target, error))
            break;
        if (hops == 40)
            fail(path, "Cannot write", ELOOP);
        fs::path next = fs::read_symlink(target, error);
        if (error)
            fail(path, "Cannot write", error.value());
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    struct stat existing {};
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode;
    WriteFileAtomically(target, data, mode);
}

} // namespace tarvik

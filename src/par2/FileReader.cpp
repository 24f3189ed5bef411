/*
 * Keeps a path-keyed cache of POSIX descriptors and reads through them with pread, which takes the
 * offset on each call and so needs no seeking or shared file position.
 */
#include "par2/FileReader.h"

#include "par2/Par2Set.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarvik::par2 {
namespace {
// Far below the usual descriptor limit, so that a set of thousands of files still opens.
constexpr std::size_t kMaxOpen = 256;
} // namespace

std::size_t ReadAt(int fd, std::uint64_t offset, void* out, std::size_t count) {
    std::size_t done = 0;
    // Interrupted reads are retried. End of file or any other error stops the loop, and the short
    // count is returned.
    while (done < count) {
        auto n = ::pread(fd, static_cast<char*>(out) + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

OpenFiles::~OpenFiles() {
    closeAll();
}

int OpenFiles::get(const std::filesystem::path& path, bool write) {
    auto it = open_.find(path);
    // A cached descriptor always serves a read request, but it serves a write request only if it
    // was opened for writing; a read-only one is closed and reopened read-write.
    if (it != open_.end() && (it->second.second || !write))
        return it->second.first;
    if (it != open_.end()) {
        ::close(it->second.first);
        open_.erase(it);
    }
    // Closing everything at the cap also closes descriptors handed out earlier, so a caller may
    // use a descriptor only until its next get.
    if (open_.size() >= kMaxOpen)
        closeAll();
    int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        throw Par2Error("cannot open " + path.string() + ": " + std::strerror(errno));
    open_.emplace(path, std::make_pair(fd, write));
    return fd;
}

void OpenFiles::closeAll() {
    for (auto& [path, entry] : open_)
        ::close(entry.first);
    open_.clear();
}

} // namespace tarvik::par2

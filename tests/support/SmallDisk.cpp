#include "support/SmallDisk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarvik::test {

SmallDisk::SmallDisk(std::filesystem::path folder, std::uint64_t bytes, std::uint64_t inodes)
    : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (inodes != 0)
        options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        mounted_ = true;
    else
        why_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // Lazily: a worker that still holds a file there must not keep the folder from going.
    if (mounted_)
        ::umount2(folder_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::freeBytes() const {
    struct statvfs space {};
    if (::statvfs(folder_.c_str(), &space) != 0)
        throw std::runtime_error("statvfs " + folder_.string() + ": " + std::strerror(errno));
    return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

void SmallDisk::fill(const std::string& name, std::uint64_t bytes) const {
    const auto path = folder_ / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    const std::string block(64 * 1024, 'f');
    for (std::uint64_t done = 0; done < bytes;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        const ssize_t written = ::write(fd, block.data(), size);
        if (written <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot fill " + path.string() + ": " + std::strerror(errno));
        }
        done += static_cast<std::uint64_t>(written);
    }
    ::close(fd);
}

} // namespace tarvik::test

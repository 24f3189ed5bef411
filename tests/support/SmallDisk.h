// A small file system of its own for tests of a full disk: a tmpfs with a size limit mounted on a
// folder, which needs the right to mount (root, or a user namespace that grants it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvik::test {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` on `folder` (made if missing); mounted() tells whether it worked
    // and why() why not. `inodes` (0: the default) caps the files and folders it holds, its root
    // included: a disk with room for bytes may still have none for one more file.
    SmallDisk(std::filesystem::path folder, std::uint64_t bytes, std::uint64_t inodes = 0);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // What the file system still takes.
    std::uint64_t freeBytes() const;
    // Takes `bytes` of it with a file of that name (nothing else can have them meanwhile).
    void fill(const std::string& name, std::uint64_t bytes) const;

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

} // namespace tarvik::test

// Skips the test when no small file system can be mounted here.
#define TARVIK_REQUIRE_SMALL_DISK(disk)                                                                      \
    do {                                                                                                     \
        if (!(disk).mounted())                                                                               \
            GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << (disk).why()                         \
                         << "); the full-disk tests need the right to mount";                                \
    } while (false)

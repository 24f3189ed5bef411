// Reading and writing the set's files at any offset, with the descriptors kept open between calls
// (a repair reads every slice once per chunk of the slice size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tarvik::par2 {

// Reads up to `count` bytes at `offset` of an open descriptor; returns how many there were.
std::size_t ReadAt(int fd, std::uint64_t offset, void* out, std::size_t count);

class OpenFiles {
public:
    OpenFiles() = default;
    ~OpenFiles();
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // The descriptor of `path`, opened for reading (and writing when `write`); throws Par2Error.
    int get(const std::filesystem::path& path, bool write = false);
    void closeAll();

private:
    std::map<std::filesystem::path, std::pair<int, bool>> open_;
};

} // namespace tarvik::par2

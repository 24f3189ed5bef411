// The destination folder of an unpack, written only through descriptors relative to it: every
// folder on the way is opened without following links, so neither a hostile name nor a link made
// earlier (by this archive or another) can lead a write outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::unpack {

// The components of an entry's name when it stays inside the folder ("." and empty parts dropped),
// otherwise the reason it is refused.
struct EntryPath {
    std::vector<std::string> parts;
    std::string refusal; // empty when the path may be used
    std::string joined() const;
};
EntryPath CheckEntryPath(std::string_view name);

// Whether a symbolic link at `link` with `target` resolves inside the folder, reading the target
// as the system would, with every component but the last being a folder; `links` are the other
// links of the archive, through which the target may not pass (their own targets are not known
// to stay put).
bool LinkTargetStaysInside(const std::vector<std::string>& link, std::string_view target,
                           const std::vector<std::vector<std::string>>& links);

// An open descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A failure of the system with its errno and a text naming what failed.
struct TreeError {
    int error = 0;
    std::string text;
};

class OutputTree {
public:
    // Opens (making it when absent) the destination folder.
    explicit OutputTree(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    int rootFd() const { return rootFd_.get(); }

    // Opens the folder made of `parts` below the root, making what is missing; fails with ELOOP
    // or ENOTDIR where a component is a link or not a folder.
    Fd openFolder(std::span<const std::string> parts, bool create, TreeError& error);

    // A new temporary file directly in the root with `mode`; `name` receives its name.
    Fd createTemporary(std::string& name, unsigned mode, TreeError& error);
    // Moves the finished temporary file to `parts`, replacing a file (or a link) of that name.
    bool placeFile(const std::string& temporary, const std::vector<std::string>& parts, TreeError& error);
    void removeTemporary(const std::string& temporary);
    // Removes what an unpack killed mid-way left in the root (not what a running one is writing).
    void removeStaleTemporaries();

    bool makeSymlink(const std::vector<std::string>& parts, const std::string& target, TreeError& error);
    bool makeHardlink(const std::vector<std::string>& parts, const std::vector<std::string>& target,
                      TreeError& error);

    // Removes every file and link this tree made and the folders it made that are empty again.
    void undo();

private:
    std::filesystem::path root_;
    Fd rootFd_;
    std::vector<std::vector<std::string>> made_;        // files and links, to undo
    std::vector<std::vector<std::string>> madeFolders_; // in the order made
};

} // namespace tarvik::unpack

// Room on the disk for downloads: what entries still need on each file system their files go to,
// set against the free space there, and the words for a disk that falls short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

// The file system that holds a folder, and how much of it the user may still fill.
struct FileSystemSpace {
    std::uint64_t device = 0;
    std::uint64_t freeBytes = 0;
};

// The space of the file system that holds `folder`, or its nearest existing parent (a folder not
// made yet lands there); none when it cannot be read.
std::optional<FileSystemSpace> SpaceFor(const std::filesystem::path& folder);

// What the files below `folder` take on the disk; the holes of a file written in place take none.
// 0 when there is no such folder.
std::uint64_t BytesOnDisk(const std::filesystem::path& folder);

// Room kept beyond an entry's own size: sizes given before the download are estimates, and the
// file system and the entry's record take their share.
// The margin is a megabyte and a hundredth of the entry's size.
inline constexpr std::uint64_t kRoomMarginBytes = 1024 * 1024;
inline constexpr std::uint64_t kRoomMarginDivisor = 100;
std::uint64_t RoomMargin(std::uint64_t expectedBytes);

// One entry's claim on the disk.
struct EntryRoom {
    std::filesystem::path outputFolder; // where its file gets its name
    std::filesystem::path partFolder;   // where its articles are kept until then
    std::uint64_t expectedBytes = 0;    // the posted file's size
    std::uint64_t keptBytes = 0;        // of it, already on the disk in the part folder
};

// What a disk lacks: how many bytes more, and the folder the person knows it by.
struct RoomShortage {
    std::uint64_t moreBytes = 0;
    std::filesystem::path folder;
    bool operator==(const RoomShortage&) const = default;
};

// Adds up what entries need on each file system: the rest of the file where its part folder is,
// and the whole file where it gets its name when that is another file system (it is copied there).
class RoomLedger {
public:
    using SpaceLookup = std::function<std::optional<FileSystemSpace>(const std::filesystem::path&)>;

    // A shortage on the file system of `downloadFolder` names that folder.
    explicit RoomLedger(std::filesystem::path downloadFolder, SpaceLookup lookup = SpaceFor);

    void Add(const EntryRoom& entry);
    // The first file system, in the order the entries brought them up, that has less free space
    // than its entries need; none when all of them fit (or no space could be read).
    std::optional<RoomShortage> Shortage() const;

private:
    struct Claim {
        std::uint64_t device = 0;
        std::uint64_t freeBytes = 0;
        std::uint64_t neededBytes = 0;
        std::filesystem::path folder;
    };
    void claim(const std::optional<FileSystemSpace>& space, const std::filesystem::path& folder,
               std::uint64_t bytes);

    std::filesystem::path downloadFolder_;
    SpaceLookup lookup_;
    std::optional<FileSystemSpace> downloadSpace_;
    std::vector<Claim> claims_;
};

// A size as the disk-full message gives it: "999 B", "1.2 GB" (powers of 1000, one decimal),
// rounded up, so that freeing what it says is always enough.
std::string RoomSizeText(std::uint64_t bytes);

// "Disk full: 1.2 GB more needed in /data/news"
std::string DiskFullText(const RoomShortage& shortage);

} // namespace tarvik

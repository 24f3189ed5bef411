#include "download/DiskRoom.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tarvik {

std::optional<FileSystemSpace> SpaceFor(const std::filesystem::path& folder) {
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
        struct stat status {};
        struct statvfs space {};
        if (::stat(at.c_str(), &status) == 0) {
            if (::statvfs(at.c_str(), &space) != 0)
                return std::nullopt;
            return FileSystemSpace{static_cast<std::uint64_t>(status.st_dev),
                                   static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize};
        }
        if (at == at.root_path())
            break;
    }
    return std::nullopt;
}

std::uint64_t BytesOnDisk(const std::filesystem::path& folder) {
    constexpr std::uint64_t kBlockBytes = 512; // the unit of st_blocks, whatever the file system's own
    std::uint64_t bytes = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator file(folder, error), end; !error && file != end;
         file.increment(error)) {
        struct stat status {};
        if (::lstat(file->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
            bytes += static_cast<std::uint64_t>(status.st_blocks) * kBlockBytes;
    }
    return bytes;
}

std::uint64_t RoomMargin(std::uint64_t expectedBytes) {
    return kRoomMarginBytes + expectedBytes / kRoomMarginDivisor;
}

RoomLedger::RoomLedger(std::filesystem::path downloadFolder, SpaceLookup lookup)
    : downloadFolder_(std::move(downloadFolder)), lookup_(std::move(lookup)),
      downloadSpace_(lookup_(downloadFolder_)) {}

void RoomLedger::claim(const std::optional<FileSystemSpace>& space, const std::filesystem::path& folder,
                       std::uint64_t bytes) {
    if (!space)
        return; // unknown room stops nothing: a write that fails says so
    for (auto& claim : claims_)
        if (claim.device == space->device) {
            claim.neededBytes += bytes;
            return;
        }
    const bool downloadFolderThere = downloadSpace_ && downloadSpace_->device == space->device;
    claims_.push_back(
        Claim{space->device, space->freeBytes, bytes, downloadFolderThere ? downloadFolder_ : folder});
}

void RoomLedger::Add(const EntryRoom& entry) {
    const std::uint64_t margin = RoomMargin(entry.expectedBytes);
    const std::uint64_t rest =
        entry.expectedBytes > entry.keptBytes ? entry.expectedBytes - entry.keptBytes : 0;
    const auto output = lookup_(entry.outputFolder);
    const auto parts = lookup_(entry.partFolder);
    if (output && parts && output->device == parts->device) {
        // The file is renamed into place: it takes its room once.
        claim(output, entry.outputFolder, rest + margin);
        return;
    }
    claim(parts, entry.partFolder.parent_path(), rest + margin);
    claim(output, entry.outputFolder, entry.expectedBytes + margin);
}

std::optional<RoomShortage> RoomLedger::Shortage() const {
    for (const auto& claim : claims_)
        if (claim.neededBytes > claim.freeBytes)
            return RoomShortage{claim.neededBytes - claim.freeBytes, claim.folder};
    return std::nullopt;
}

std::string RoomSizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kStep = 1000;
    if (bytes < kStep)
        return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    std::uint64_t unit = kStep;
    for (const char* name : kUnits) {
        const std::uint64_t tenth = unit / 10;
        const std::uint64_t tenths = bytes / tenth + (bytes % tenth != 0 ? 1 : 0);
        if (tenths < kStep * 10 || name == kUnits[std::size(kUnits) - 1])
            return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + name;
        unit *= kStep;
    }
    return {};
}

std::string DiskFullText(const RoomShortage& shortage) {
    return "Disk full: " + RoomSizeText(shortage.moreBytes) + " more needed in " + shortage.folder.string();
}

} // namespace tarvik

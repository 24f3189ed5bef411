// Unpacks one archive set (RAR 4/5, 7z, zip, also in volumes, solid or not) into a folder with
// libarchive, reading every file's data in full so that the archive's checksums are checked.
// A file is written under a temporary name and renamed into place when whole; names that would
// leave the folder (absolute, "..", links pointing out) are refused; an encrypted archive is left
// as it is. Runs on the caller's thread: post-processing calls it from its worker.
#pragma once

#include "unpack/ArchiveSets.h"
#include "unpack/VolumeFeed.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvik::unpack {

enum class UnpackOutcome {
    Unpacked, // every entry came out, checksums checked
    Refused,  // every entry came out except those in `refused`, which would have left the folder
    Encrypted,
    Damaged,  // a checksum or structure error: the message says where
    DiskFull, // the partial file is removed; files finished before stay
    Stopped,
    Failed, // missing volumes, a folder that cannot be made, a file that cannot be written
};

inline constexpr const char* EncryptedArchiveText = "encrypted archive: password needed";
inline constexpr const char* UnpackStoppedText = "unpack stopped";

struct RefusedEntry {
    std::string name;   // as the archive has it
    std::string reason; // "absolute name", "leaves the folder", "link target leaves the folder", ...
};

struct UnpackResult {
    UnpackOutcome outcome = UnpackOutcome::Failed;
    std::string message; // one line for the user: "unpacked", EncryptedArchiveText, "damaged archive: ..."
    std::vector<RefusedEntry> refused;
    std::vector<std::string> files; // regular files made, relative to the destination
    std::uint64_t bytes = 0;        // bytes of those files
    bool ok() const { return outcome == UnpackOutcome::Unpacked; }
};

struct UnpackOptions {
    // Bytes of the volumes read so far and in all, for "unpacking N%"; called from the unpacking
    // thread at most about once per 1/1000 of the total.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Asked between blocks of data: the program's end stops an unpack within one block. Either
    // the token or the function (for a caller that learns of the end from a signal) may say so.
    std::stop_token stop;
    std::function<bool()> shouldStop;
    // Read the set through this feed (its volumes may still be coming) instead of its files; only
    // the set's own formats are tried, so that none looks at the end of a set not yet whole.
    VolumeFeed* feed = nullptr;
    // Any outcome but Unpacked removes every file and folder this unpack made.
    bool undoUnlessUnpacked = false;
};

// Unpacks `set` into `destination` (made when absent). Files of the archive replace files of the
// same name there. An encrypted archive ends with nothing written (files made before its first
// encrypted entry was met are removed again); other outcomes keep the files that were finished.
UnpackResult UnpackArchiveSet(const ArchiveSet& set, const std::filesystem::path& destination,
                              const UnpackOptions& options = {});

// Prefix of the temporary names files are written under, directly in the destination (followed
// by the writing process's id); what an unpack killed mid-way left there is removed when an
// unpack into it starts.
inline constexpr const char* UnpackTemporaryPrefix = ".tarvik-unpacking-";

const char* UnpackOutcomeName(UnpackOutcome outcome); // "unpacked", "refused", "encrypted", ...

} // namespace tarvik::unpack

// The seam to the archive unpacker: post-processing hands it a release's files and a folder and
// learns how it went. The program wires the unpacker in; without one, archives stay as they are.
#pragma once

#include "unpack/VolumeFeed.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvik::postprocess {

// The files of a repaired (or intact) release, where they lie.
struct ReleaseFiles {
    std::string name;                            // the release's name, a safe path component
    std::filesystem::path folder;                // where its files were downloaded
    std::vector<std::filesystem::path> archives; // archive volumes, in name order
    std::vector<std::filesystem::path> par2;     // index and recovery volumes on disk
    std::vector<std::filesystem::path> others;   // every other file of the release
};

struct UnpackOutcome {
    enum class Result { Ok, Failed, Encrypted } result = Result::Ok;
    std::string text; // why it failed, for the person
};

// Called with how far it got (0..100); returns true when the unpack must stop (the program ends).
using UnpackProgress = std::function<void(int percent)>;
using UnpackStop = std::function<bool()>;

// Unpacks `files.archives` into `destination` (DIR/<newsgroup>/<release>/), which exists. Runs on
// the post-processing thread.
using UnpackHook =
    std::function<UnpackOutcome(const ReleaseFiles& files, const std::filesystem::path& destination,
                                const UnpackProgress& progress, const UnpackStop& stop)>;

// Unpacks the one archive set whose volumes (in reading order) `feed` hands out while they
// download, into `destination`. Any outcome but Ok leaves nothing of it behind. Runs on a thread of
// its own beside the downloads. `made` receives the files that came out, to remove when the
// result is not taken.
using DirectUnpackHook = std::function<UnpackOutcome(
    unpack::VolumeFeed& feed, const std::filesystem::path& destination, const UnpackProgress& progress,
    const UnpackStop& stop, std::vector<std::filesystem::path>& made)>;

// What follows an unpack that was taken from a direct unpack: the archives and recovery files
// deleted as the settings ask.
using UnpackCleanupHook = std::function<void(const ReleaseFiles& files)>;

} // namespace tarvik::postprocess

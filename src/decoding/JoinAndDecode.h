// The step after every part of a download is on disk: finds out whether the parts hold yEnc, UU or
// neither, writes the posted file into the output folder, and gives back the Status, Filename and
// Progress for the entry's row (the texts are the queue's own, QueueStatus.h). It touches no table
// and starts no thread; the caller writes the row.
#pragma once

#include "decoding/YEncKernel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

// One Status and Filename as the row would get it.
struct JoinDecodeReport {
    std::string Status;
    std::string Filename; // bare name of the file in the output folder
    bool operator==(const JoinDecodeReport&) const = default;
};

struct JoinDecodeResult {
    // False when a stop request ended the step: nothing more is written to the row.
    bool Finished = false;
    // The final Status and Filename (the last report).
    std::string Status;
    std::string Filename;
    // ProgressComplete when the step sets Progress; none when Progress stays as it was ("Empty").
    std::optional<std::int32_t> Progress;
    // Every report in order; the yEnc decoder gives one per output file.
    std::vector<JoinDecodeReport> Reports;
};

struct JoinDecodeOptions {
    // The worker's stop check, asked during detection and between UU parts.
    std::function<bool()> StopRequested;
    // Keeps the idle server connections alive during a long step.
    std::function<void()> KeepAlive;
    // The yEnc decoder's debug texts.
    std::function<void(const std::string& msg)> DebugMessage;
    // The yEnc decoder's implementation; the fastest supported one when none is given.
    std::optional<YEncDecodePath> DecodePath;
    // The folder the files are decoded in before they get their names in the output folder, so
    // that a file under its name there is always whole (a full disk or a kill cuts off only what
    // lies here). Emptied when the step starts, removed when it ends. None: a folder of the step's
    // own inside the output folder.
    std::filesystem::path StagingDir;
};

// The reason given when a yEnc file lacks parts, or when its parts never reached an end line.
inline constexpr const char* kReasonIncomplete = "Incomplete file";

// Decodes the part files, in their order, into `outputDir` (created if missing, one level).
// Names from the posts become single safe path components inside `outputDir`. Throws (EyDecoder,
// FileError, std::filesystem::filesystem_error) when the step fails outright: a part that cannot
// be read during detection, an output file or folder that cannot be created, a disk without room
// for the output (IsOutOfSpace), which leaves nothing in `outputDir`.
JoinDecodeResult JoinAndDecode(const std::vector<std::filesystem::path>& partFiles,
                               const std::filesystem::path& outputDir, const JoinDecodeOptions& options = {});

} // namespace tarvik

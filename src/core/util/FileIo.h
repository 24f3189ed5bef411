// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tarvik {

// An input/output failure whose message names the file and the reason.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads every byte of the file; throws FileError when it cannot be opened or read.
std::string ReadWholeFile(const std::filesystem::path& path);

// Replaces the file with `data` so that a reader sees either the old or the new content, never a
// mix: the bytes go to a temporary file in the same folder, are flushed to disk, then renamed over
// the target. `mode` is applied to the new file before any byte is written.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// The same for a file that belongs to the user rather than to us (the desktop's own lists): a
// symbolic link stays a link and its target is replaced, and a file that exists keeps its mode;
// `newFileMode` is only for a file made anew.
void ReplaceUserFile(const std::filesystem::path& path, std::string_view data, mode_t newFileMode = 0644);

} // namespace tarvik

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
    FileError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
    // The system's error number behind the failure; 0 when there was none.
    int error() const { return error_; }

private:
    int error_ = 0;
};

// The file system had no room for what was written (ENOSPC), or the user's quota ran out (EDQUOT):
// a failure that freeing space mends, unlike a broken disk or a missing folder.
bool IsOutOfSpace(int error);
// The same for a FileError or any std::system_error (std::filesystem reports through those).
bool IsOutOfSpace(const std::exception& failure);

// Reads every byte of the file; throws FileError when it cannot be opened or read.
std::string ReadWholeFile(const std::filesystem::path& path);

// Replaces the file with `data` so that a reader sees either the old or the new content, never a
// mix: the bytes go to a temporary file in the same folder, are flushed to disk, then renamed over
// the target. `mode` is applied to the new file before any byte is written.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Copies the bytes of `from` into `to`, replacing a file of that name. Throws FileError with the
// system's error number (std::filesystem::copy_file reports a full disk as an input/output error).
void CopyFileBytes(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `from` the name `to`, replacing a file of that name. Within a file system that is one
// rename; across file systems the bytes are copied to a temporary name beside `to`, which is
// renamed only once the copy is whole, and `from` is removed. Either way a file under the name
// `to` is never one cut short; a failure leaves `from` as it was. Throws FileError.
void MoveFileIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for a file that belongs to the user rather than to us (the desktop's own lists): a
// symbolic link stays a link and its target is replaced, and a file that exists keeps its mode;
// `newFileMode` is only for a file made anew.
void ReplaceUserFile(const std::filesystem::path& path, std::string_view data, mode_t newFileMode = 0644);

} // namespace tarvik

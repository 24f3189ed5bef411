// Which of a set's files are in a folder, under their own names or others, and which of their
// slices are sound.
#pragma once

#include "core/util/CrcBook.h"
#include "par2/Par2Set.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace tarvik::par2 {

enum class FileState : std::uint8_t { Intact, Damaged, Missing };

struct FileVerdict {
    std::size_t file = 0; // index into Par2Set::files
    std::string name;     // the set's name for it, made a safe path component
    FileState state = FileState::Missing;
    std::filesystem::path at; // where its bytes are; empty when missing
    bool underOtherName = false;
    std::vector<bool> goodSlices;
    std::uint32_t badSlices() const;
};

struct VerifyResult {
    std::vector<FileVerdict> files;
    std::uint32_t missingSlices = 0;
    // Files taken as intact from their noted CRC runs, read at most where the runs say nothing.
    std::size_t verifiedFromRuns = 0;
    bool intact() const;
};

// Reports work done so far of the given total, in bytes.
using Par2Progress = std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

// The CRC-32 runs that a file's download noted (see CrcBook), if it has any.
using KnownCrcRuns = std::function<std::optional<std::vector<CrcRun>>(const std::filesystem::path&)>;

// Checks the set's files in `folder`. Files that are not where their names say are looked for
// among the folder's other files (except `ignored`, the recovery files) by length and the MD5 of
// their first 16 KiB. A file whose noted runs give every slice's CRC as the set has it is taken as
// intact without being read, or with a read of only the slices the runs say nothing of.
// A stop asked for through `stop` ends the checks at their next block read; the result then says
// nothing true and is to be dropped.
VerifyResult VerifySet(const Par2Set& set, const std::filesystem::path& folder,
                       const std::vector<std::filesystem::path>& ignored, const Par2Progress& progress = {},
                       const KnownCrcRuns& known = {}, std::stop_token stop = {});

// Which slices of `path` hold `file`'s bytes, and whether the whole file is exactly it.
struct FileCheck {
    bool exact = false;
    std::vector<bool> goodSlices;
};
FileCheck CheckFile(const std::filesystem::path& path, const SetFile& file, std::uint64_t sliceSize,
                    const std::function<void(std::uint64_t bytes)>& advanced = {}, std::stop_token stop = {});

// Gives files found under other names their own names where no file has those names yet; the
// verdicts then point to the new names.
void RenameFoundFiles(
    VerifyResult& result, const std::filesystem::path& folder,
    const std::function<void(const FileVerdict&, const std::filesystem::path& from)>& renamed);

} // namespace tarvik::par2

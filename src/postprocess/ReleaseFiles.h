// What the name of a posted file tells about its part in a release: the recovery set's index, a
// recovery volume with its block count, an archive volume, or a file of its own.
#pragma once

#include "core/tables/Records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::postprocess {

enum class FileRole { Par2Index, RecoveryVolume, Archive, Other };

struct FileKind {
    FileRole role = FileRole::Other;
    std::uint32_t recoveryBlocks = 0; // a recovery volume's "+MM"
    bool operator==(const FileKind&) const = default;
};

// "x.par2": index; "x.vol03+04.par2": volume of 4 blocks; "x.part01.rar", "x.rar", "x.r00",
// "x.7z", "x.7z.001", "x.zip", "x.z01": archive. Letter case does not count.
FileKind KindOfFileName(std::string_view name);

// The name without what tells a release's files apart: "x.vol03+04.par2", "x.par2",
// "x.part01.rar", "x.r00", "x.7z.001", "x.zip" and "x.mkv" all give "x".
std::string ReleaseBaseName(std::string_view name);

// The entry's file name: the decoded name once known, before that the name the subject quotes.
std::string EntryFileName(const QueueRecord& entry);

// A release named after the NZB it was imported from, as one safe path component.
std::string ReleaseNameOfImport(std::string_view importFile);

} // namespace tarvik::postprocess

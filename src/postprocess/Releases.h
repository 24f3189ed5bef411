// Which queue entries belong together as one release: the entries of one NZB import, or else the
// files of one base name (a recovery set's or an archive's volumes) in one newsgroup's folder.
#pragma once

#include "core/tables/RecordTable.h"
#include "postprocess/ReleaseFiles.h"

#include <optional>
#include <string>
#include <vector>

namespace tarvik::postprocess {

struct ReleaseEntry {
    RecId id = 0;
    std::string subjectId;
    std::string fileName; // see EntryFileName
    std::string status;
    FileKind kind;
};

struct Release {
    std::string key;       // equal for the entries of one release
    std::string name;      // a safe path component
    std::string newsGroup; // as the entries name it; their files are in its folder
    std::string state;     // the Release field of its entries (the first one's)
    std::vector<ReleaseEntry> entries;
};

std::string ReleaseKeyOf(const QueueRecord& entry);

// Every release of the queue, in the order of their first entries.
std::vector<Release> GroupReleases(const QueueTable& queue);

// The release of the key; none when no entry has it any more.
std::optional<Release> FindRelease(const QueueTable& queue, const std::string& key);

} // namespace tarvik::postprocess

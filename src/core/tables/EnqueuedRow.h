// A new entry of the download queue, made one way whoever queues it (an NZB import, the search
// worker's auto-download, the chosen search results): Status "Enqueued", Progress 0, Filename
// "???" until decoding names the file, no server yet.
#pragma once

#include "core/tables/Records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik {

// What a new entry takes from where it comes from.
struct NewQueueEntry {
    std::string SubjectID;
    std::int64_t AvailableSegments = 0;
    std::int64_t TotalSegments = 0;
    std::int64_t FileSize = 0; // kilobytes
    std::string Subject;
    std::string NewsGroups;
};

// An entry of an NZB file brings its message-ids along.
struct NzbOrigin {
    std::string ImportFile; // the NZB file's path, as the import was given it
    std::string Segments;   // the message-ids as the Segments field holds them (SegmentList.h)
};

// Without an NZB origin the entry's worker asks the index service for the segment list.
QueueRecord EnqueuedRow(NewQueueEntry entry, std::optional<NzbOrigin> nzb = std::nullopt);

} // namespace tarvik

// Sending chosen search results to the download queue, at its end or at its head, leaving out
// those whose identifier the queue already holds.
#pragma once

#include "core/tables/RecordTable.h"

#include <cstddef>
#include <vector>

namespace tarvik {

enum class QueuePlacement {
    Last,  // appended in the order given
    First, // each inserted before the one placed just before it: the last given ends up first
};

struct QueueingOutcome {
    std::size_t added = 0;
    std::size_t alreadyQueued = 0;
};

// `results` in the order the person sees them. An identifier is queued when a queue row carries
// the same text, letter case ignored; a result given twice is queued once.
QueueingOutcome QueueResults(QueueTable& queue, const std::vector<ResultRecord>& results,
                             QueuePlacement placement);

} // namespace tarvik

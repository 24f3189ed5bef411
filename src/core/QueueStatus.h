// The queue entry's Status texts that more than one part of the program writes or looks for.
#pragma once

#include "core/RecordTable.h"

#include <string>

namespace tarvik {

inline const std::string StatusEnqueued = "Enqueued";
inline const std::string StatusDownloading = "Downloading";
inline const std::string StatusDecoding = "Decoding";
inline const std::string StatusComplete = "Complete";

// Entries that were cut off while a worker ran, or whose request was never carried out, wait
// again: "Downloading", "Paused", "Resumed", "Pausing" and "Resuming" become "Enqueued".
void ResetInterruptedEntries(QueueTable& queue);

} // namespace tarvik

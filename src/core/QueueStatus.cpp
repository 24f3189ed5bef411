#include "core/QueueStatus.h"

#include "core/TableOperations.h"

namespace tarvik {

void ResetInterruptedEntries(QueueTable& queue) {
    for (const char* interrupted : {"Downloading", "Paused", "Resumed", "Pausing", "Resuming"})
        ReplaceFieldValue(queue, "Status", std::string(interrupted), StatusEnqueued);
}

} // namespace tarvik

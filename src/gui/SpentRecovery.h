// Which held recovery volumes Clear Complete takes along with the "Complete" rows: those of a
// release that came out whole (done, or whole but locked by a password) with nothing of it still
// to come. A release still under way, or one that failed, keeps them: a restarted entry may yet need
// them.
#pragma once

#include "core/tables/RecordTable.h"

#include <functional>
#include <string>

namespace tarvik {

// `entryRunning` tells whether a download worker runs for an entry (none: no worker runs). The
// answer is taken from the queue as it is now; call it again after the queue changed.
std::function<bool(const QueueRecord&)>
SpentRecoveryVolumes(const QueueTable& queue, const std::function<bool(const std::string&)>& entryRunning);

} // namespace tarvik

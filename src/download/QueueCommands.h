// What the Download Area's commands do to the queue table: they write request texts into the
// Status of chosen rows for the download manager's next round, and delete rows that are done with.
#pragma once

#include "core/tables/QueueStatus.h"
#include "core/tables/RecordTable.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

// Writes `status` into the rows at `positions`, in the given order; positions past the end are
// passed over. Nothing else in the rows changes.
void WriteStatusToRows(QueueTable& queue, const std::vector<std::size_t>& positions,
                       const std::string& status);

// Pause and Resume on the chosen rows: a held recovery volume stays held through Pause, and Resume
// lets it go ("Enqueued", for a worker to take); other rows get the request as it is.
void WriteRequestToRows(QueueTable& queue, const std::vector<std::size_t>& positions, QueueState request);

// Marks the rows "Clearing". Without a running manager the marked rows (and any others that carry
// "Clearing") are deleted at once; a running manager deletes them in its next round.
void ClearRows(QueueTable& queue, const std::vector<std::size_t>& positions, bool managerRunning);

// Deletes every row whose Status is `status`, first to last.
void DeleteRowsWithStatus(QueueTable& queue, const std::string& status);

// Clear Complete: deletes every "Complete" row and, with them, the held rows that `spentHeld` picks
// (recovery volumes that their finished release never needed), first to last. Without `spentHeld`
// held rows stay.
void ClearCompleteRows(QueueTable& queue, const std::function<bool(const QueueRecord&)>& spentHeld);

} // namespace tarvik

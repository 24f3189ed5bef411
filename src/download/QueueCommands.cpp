#include "download/QueueCommands.h"

#include "core/tables/TableOperations.h"

namespace tarvik {

void WriteStatusToRows(QueueTable& queue, const std::vector<std::size_t>& positions,
                       const std::string& status) {
    for (auto position : positions)
        SetRecordField(queue, status, "Status", position);
}

void ClearRows(QueueTable& queue, const std::vector<std::size_t>& positions, bool managerRunning) {
    if (positions.empty())
        return;
    WriteStatusToRows(queue, positions, StatusText(QueueState::Clearing));
    if (!managerRunning)
        DeleteRowsWithStatus(queue, StatusText(QueueState::Clearing));
}

void DeleteRowsWithStatus(QueueTable& queue, const std::string& status) {
    try {
        queue.removeWhere([&](const QueueRecord& record) { return record.Status == status; });
    } catch (...) {
        // A command that cannot delete a row leaves the table as far as it got.
    }
}

} // namespace tarvik

#include "gui/QueueCommands.h"

#include "core/TableOperations.h"

namespace tarvik {

void WriteStatusToRows(QueueTable& queue, const std::vector<std::size_t>& positions,
                       const std::string& status) {
    for (auto position : positions)
        SetRecordField(queue, status, "Status", position);
}

void ClearRows(QueueTable& queue, const std::vector<std::size_t>& positions, bool managerRunning) {
    if (positions.empty())
        return;
    WriteStatusToRows(queue, positions, StatusClearing);
    if (!managerRunning)
        DeleteRowsWithStatus(queue, StatusClearing);
}

void DeleteRowsWithStatus(QueueTable& queue, const std::string& status) {
    try {
        const FieldValue value = status;
        // Rows before the last one deleted hold no match any more, so each search goes on from there.
        std::size_t from = 0;
        for (auto times = queue.countWhere(QueueRecord::fStatus, value); times > 0; --times) {
            auto row = queue.locate(QueueRecord::fStatus, value, from);
            if (!row)
                break;
            queue.remove(*row);
            from = *row;
        }
    } catch (...) {
        // A command that cannot delete a row leaves the table as far as it got.
    }
}

} // namespace tarvik

#include "download/QueueCommands.h"

#include "core/tables/TableOperations.h"

namespace tarvik {

void WriteStatusToRows(QueueTable& queue, const std::vector<std::size_t>& positions,
                       const std::string& status) {
    for (auto position : positions)
        SetRecordField(queue, status, "Status", position);
}

void WriteRequestToRows(QueueTable& queue, const std::vector<std::size_t>& positions, QueueState request) {
    for (auto position : positions) {
        if (position >= queue.count())
            continue;
        const bool held = HasState(queue.at(position).Status, QueueState::Held);
        if (held && request == QueueState::Pausing)
            continue;
        const auto& status =
            held && request == QueueState::Resuming ? StatusText(QueueState::Enqueued) : StatusText(request);
        SetRecordField(queue, status, "Status", position);
    }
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

void ClearCompleteRows(QueueTable& queue, const std::function<bool(const QueueRecord&)>& spentHeld) {
    const auto& complete = StatusText(QueueState::Complete);
    const auto& held = StatusText(QueueState::Held);
    try {
        queue.removeWhere([&](const QueueRecord& record) {
            return record.Status == complete || (spentHeld && record.Status == held && spentHeld(record));
        });
    } catch (...) {
        // A command that cannot delete a row leaves the table as far as it got.
    }
}

} // namespace tarvik

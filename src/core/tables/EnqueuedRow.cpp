#include "core/tables/EnqueuedRow.h"

#include "core/tables/QueueStatus.h"

namespace tarvik {
namespace {

// Decoding writes the posted file's name.
const std::string kUnknownFilename = "???";
// An entry without message-ids of its own carries one empty line.
const std::string kNoMessageIds = "\r\n";

} // namespace

QueueRecord EnqueuedRow(NewQueueEntry entry, std::optional<NzbOrigin> nzb) {
    QueueRecord row;
    row.SubjectID = std::move(entry.SubjectID);
    row.AvailableSegments = entry.AvailableSegments;
    row.TotalSegments = entry.TotalSegments;
    row.FileSize = entry.FileSize;
    row.Subject = std::move(entry.Subject);
    row.Progress = 0;
    row.Status = StatusText(QueueState::Enqueued);
    row.Filename = kUnknownFilename;
    row.NewsGroups = std::move(entry.NewsGroups);
    if (nzb) {
        row.ImportFile = std::move(nzb->ImportFile);
        row.Segments = std::move(nzb->Segments);
    } else {
        row.Segments = kNoMessageIds;
    }
    return row;
}

} // namespace tarvik

#pragma once
// A queue record with a different value in every field, so that a field read from or written to
// the wrong place shows.
#include "core/tables/Records.h"

namespace tarvik {

inline QueueRecord SampleQueueRecord() {
    QueueRecord record;
    record.SubjectID = "id";
    record.AvailableSegments = 3;
    record.TotalSegments = 4;
    record.FileSize = 5;
    record.Subject = "subject";
    record.Progress = 6;
    record.Status = "status";
    record.Filename = "file";
    record.ImportFile = "import";
    record.NewsGroups = "groups";
    record.Segments = "segments";
    record.Server = "server";
    record.Release = "release";
    return record;
}

} // namespace tarvik

// Adds the posted files of an NZB file to the download queue: one "Enqueued" row per file that is
// not queued yet. A file is queued when a row has its identifier and its message-ids; a different
// file whose identifier is taken gets the next free one. Runs on the UI thread, on the window's
// queue table.
#pragma once

#include "core/interfaces/LoginCheck.h"
#include "core/interfaces/ManagerHold.h"
#include "core/interfaces/Prompter.h"
#include "core/tables/RecordTable.h"
#include "core/tables/SegmentList.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {

inline const std::string ImportSuccessfulText = "Import Successful!";
inline const std::string ImportFailedText = "Import Failed!";

enum class NzbImportOutcome {
    Imported,         // every file is queued now (some may have been queued before)
    NotAuthenticated, // the login check failed; nothing was read
    Failed,           // "Import Failed!"; the rows of the files before the failing one stay
    RepairDeclined,   // the file is not well-formed and the person did not want it repaired
    Repaired,         // the file was repaired and has to be imported again
    RepairFailed,     // the file is not well-formed and the repair could not read or write it
};

struct NzbQueuedFile {
    std::string SubjectID; // as in the queue
    std::string Subject;
    std::int64_t Segments = 0;
    std::int64_t FileSize = 0; // kilobytes
};

struct NzbImportReport {
    NzbImportOutcome outcome = NzbImportOutcome::Imported;
    std::vector<NzbQueuedFile> added;   // rows appended, in queue order
    std::vector<NzbQueuedFile> skipped; // files that were queued already
    std::string reason;                 // why the file is not (wholly) imported
};

// Moves the last `count` rows of the queue, in their order, to its head: the files of an import
// that is to be downloaded first.
void MoveLastRowsToHead(QueueTable& queue, std::size_t count);

class NzbImporter {
public:
    // `loginCheck` null: no service check (an import into a local queue file); `manager` null: no
    // download manager runs. The import shares the manager: its message boxes run the event loop,
    // where a manager that ends is forgotten by whoever started it.
    NzbImporter(QueueTable& queue, Prompter& prompter, StatusLine& status, LoginCheck* loginCheck,
                std::shared_ptr<ManagerHold> manager)
        : queue_(queue), prompter_(prompter), status_(status), loginCheck_(loginCheck),
          manager_(std::move(manager)) {}

    // `path` is stored as given in each new row's ImportFile. A file the XML reader rejects goes
    // to the repair, which asks the person first.
    NzbImportReport ImportNzbFile(const std::filesystem::path& path);

private:
    void appendRows(const TImportFileList& files, const std::string& importFile, NzbImportReport& report);

    QueueTable& queue_;
    Prompter& prompter_;
    StatusLine& status_;
    LoginCheck* loginCheck_;
    std::shared_ptr<ManagerHold> manager_;
};

} // namespace tarvik

#include "nzb/NzbImporter.h"

#include "core/Sizes.h"
#include "nzb/NzbReader.h"
#include "nzb/NzbRepair.h"
#include "nzb/NzbText.h"

#include <limits>
#include <unordered_set>

namespace tarvik {
namespace {

const std::string QueuedStatus = "Enqueued";
const std::string UnknownFilename = "???";

// Holds the manager unless it is held already; at the end releases it if it is held, by whoever.
class ImportManagerHold {
public:
    explicit ImportManagerHold(ManagerHold* manager) : manager_(manager) {
        if (manager_ && !manager_->IsHeld())
            manager_->Hold();
    }
    ~ImportManagerHold() {
        if (manager_ && manager_->IsHeld())
            manager_->Release();
    }
    ImportManagerHold(const ImportManagerHold&) = delete;
    ImportManagerHold& operator=(const ImportManagerHold&) = delete;

private:
    ManagerHold* manager_;
};

// Sizes add up in 64 bits: posts of 2 GiB and more are common.
std::int64_t totalBytes(const TImportFileUnit& item) {
    std::int64_t total = 0;
    for (const TSegmentUnit& segment : item.Segments) {
        auto bytes = ParseDecimal64(segment.Bytes);
        if (!bytes)
            throw NzbFormatError("the segment size \"" + segment.Bytes + "\" of \"" + item.Subject +
                                 "\" is not a decimal number");
        if ((*bytes > 0 && total > std::numeric_limits<std::int64_t>::max() - *bytes) ||
            (*bytes < 0 && total < std::numeric_limits<std::int64_t>::min() - *bytes))
            throw NzbFormatError("the segment sizes of \"" + item.Subject + "\" add up beyond any file size");
        total += *bytes;
    }
    return total;
}

// The queue's identifiers compare ignoring letter case, as the table keeps them (cut to the
// field's size).
std::string identifierKey(const std::string& subjectId) {
    std::string key = FitText(subjectId, QueueRecord::Fields[QueueRecord::fSubjectID].size);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

} // namespace

NzbImportReport NzbImporter::ImportNzbFile(const std::filesystem::path& path) {
    NzbImportReport report;
    if (loginCheck_ && !loginCheck_->CheckLogin()) {
        prompter_.showMessage(NotAuthenticatedMessage);
        report.outcome = NzbImportOutcome::NotAuthenticated;
        return report;
    }
    ImportManagerHold hold(manager_);
    try {
        TImportFileList files = ReadNzbFile(path);
        appendRows(files, path.string(), report);
        status_.setStatusText(ImportSuccessfulText);
    } catch (const NzbParseError& notWellFormed) {
        report.reason = notWellFormed.what();
        try {
            report.outcome = RepairNzbFile(path, prompter_) ? NzbImportOutcome::Repaired
                                                            : NzbImportOutcome::RepairDeclined;
        } catch (const std::exception& repairError) {
            report.outcome = NzbImportOutcome::RepairFailed;
            report.reason = repairError.what();
            prompter_.showMessage(repairError.what());
        }
    } catch (const std::exception& error) {
        report.outcome = NzbImportOutcome::Failed;
        report.reason = error.what();
        prompter_.showMessage(ImportFailedText);
        status_.setStatusText(ImportFailedText);
    }
    return report;
}

// A row is appended only once every value of it is known, so a failing file leaves no half-filled
// row; the rows of the files before it stay.
void NzbImporter::appendRows(const TImportFileList& files, const std::string& importFile,
                             NzbImportReport& report) {
    std::unordered_set<std::string> queued;
    queued.reserve(queue_.count() + files.count());
    for (const auto& row : queue_.rows())
        queued.insert(identifierKey(row.record.SubjectID));

    UpdateHold updates(queue_);
    for (const TImportFileUnit& item : files) {
        const std::int64_t bytes = totalBytes(item);
        NzbQueuedFile summary{item.SubjectID, item.Subject, static_cast<std::int64_t>(item.Segments.count()),
                              KilobytesFromBytes(bytes)};
        std::string key = identifierKey(item.SubjectID);
        if (queued.contains(key)) {
            report.skipped.push_back(std::move(summary));
            continue;
        }
        if (item.Groups.empty())
            throw NzbFormatError("the file \"" + item.Subject + "\" names no group");

        QueueRecord row;
        row.SubjectID = item.SubjectID;
        row.AvailableSegments = summary.Segments;
        row.TotalSegments = summary.Segments;
        row.FileSize = summary.FileSize;
        row.Subject = item.Subject;
        row.Progress = 0;
        row.Status = QueuedStatus;
        row.Filename = UnknownFilename;
        row.ImportFile = importFile;
        row.NewsGroups = item.Groups.front();
        row.Segments = WriteSegmentsField(item.Segments);
        row.Server.clear();
        queue_.append(std::move(row));
        queued.insert(std::move(key));
        report.added.push_back(std::move(summary));
    }
}

} // namespace tarvik

#include "nzb/NzbImporter.h"

#include "core/tables/EnqueuedRow.h"
#include "core/util/Sizes.h"
#include "nzb/NzbReader.h"
#include "nzb/NzbRepair.h"
#include "nzb/NzbText.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tarvik {
namespace {

// Holds the manager unless it is held already; at the end releases it if it is held, by whoever.
class ImportManagerHold {
public:
    explicit ImportManagerHold(std::shared_ptr<ManagerHold> manager) : manager_(std::move(manager)) {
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
    std::shared_ptr<ManagerHold> manager_;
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

const std::size_t SubjectIdSize = QueueRecord::Fields[QueueRecord::fSubjectID].size;

// The queue's identifiers compare ignoring letter case, as the table keeps them (cut to the
// field's size).
std::string identifierKey(const std::string& subjectId) {
    std::string key = FitText(subjectId, SubjectIdSize);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// Which identifiers the queue holds, for which files. NZB files number their files from the first
// file's date, so two different NZB files can give two different files the same number; a file
// counts as queued only when a row with its identifier also has its message-ids.
class QueuedIdentifiers {
public:
    explicit QueuedIdentifiers(const QueueTable& queue) : queue_(queue) {
        rows_.reserve(queue.count());
        for (std::size_t row = 0; row < queue.count(); ++row)
            rows_.emplace(identifierKey(queue.at(row).SubjectID), row);
    }

    // Keeps the numbers of an import's own files free for them: another file of the import that
    // looks for a free number passes them over.
    void reserve(const std::string& subjectId) { reserved_.insert(identifierKey(subjectId)); }

    // The row added last got this identifier.
    void addedLastRow(const std::string& subjectId) {
        rows_.emplace(identifierKey(subjectId), queue_.count() - 1);
    }

    enum class Use { Free, SameFile, OtherFile };

    // `ownNumber`: the file's own identifier, which its reservation keeps free for it.
    Use use(const std::string& subjectId, const std::string& segmentsField, bool ownNumber) const {
        const std::string key = identifierKey(subjectId);
        auto [first, last] = rows_.equal_range(key);
        if (first == last)
            return !ownNumber && reserved_.contains(key) ? Use::OtherFile : Use::Free;
        for (auto it = first; it != last; ++it)
            if (queue_.at(it->second).Segments == segmentsField)
                return Use::SameFile;
        return Use::OtherFile;
    }

private:
    const QueueTable& queue_;
    std::unordered_multimap<std::string, std::size_t> rows_;
    std::unordered_set<std::string> reserved_;
};

// Looks past an identifier that another file holds for the first one that is free or holds this
// same file: the next numbers for a number, else the text with "-1", "-2", ... (cut so that the
// counter stays within the field). `lastFound` is where the previous look of the same import ended:
// numbers found this way only grow within an import, so no look walks the same numbers again, and
// a second import of the same file finds its numbers again in the same order.
std::pair<std::string, QueuedIdentifiers::Use>
lookPastTakenIdentifier(const std::string& subjectId, const std::string& segmentsField,
                        const QueuedIdentifiers& queued, std::optional<std::int64_t>& lastFound) {
    if (auto number = ParseDecimal64(subjectId)) {
        std::int64_t value = lastFound ? std::max(*number, *lastFound) : *number;
        for (;;) {
            if (value == std::numeric_limits<std::int64_t>::max())
                throw NzbFormatError("no free identifier is left after \"" + subjectId + "\"");
            std::string candidate = std::to_string(++value);
            auto use = queued.use(candidate, segmentsField, false);
            if (use != QueuedIdentifiers::Use::OtherFile) {
                lastFound = value;
                return {std::move(candidate), use};
            }
        }
    }
    // Ends: only so many identifiers are taken.
    for (std::size_t step = 1;; ++step) {
        const std::string suffix = "-" + std::to_string(step);
        std::string candidate = FitText(subjectId, SubjectIdSize - suffix.size()) + suffix;
        auto use = queued.use(candidate, segmentsField, false);
        if (use != QueuedIdentifiers::Use::OtherFile)
            return {std::move(candidate), use};
    }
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
    QueuedIdentifiers queued(queue_);
    for (const TImportFileUnit& item : files)
        queued.reserve(item.SubjectID);
    std::optional<std::int64_t> lastFound;

    UpdateHold updates(queue_);
    for (const TImportFileUnit& item : files) {
        const std::int64_t bytes = totalBytes(item);
        NzbQueuedFile summary{item.SubjectID, item.Subject, static_cast<std::int64_t>(item.Segments.count()),
                              KilobytesFromBytes(bytes)};
        std::string segments = WriteSegmentsField(item.Segments);
        auto use = queued.use(item.SubjectID, segments, true);
        if (use == QueuedIdentifiers::Use::OtherFile)
            std::tie(summary.SubjectID, use) =
                lookPastTakenIdentifier(item.SubjectID, segments, queued, lastFound);
        if (use == QueuedIdentifiers::Use::SameFile) {
            report.skipped.push_back(std::move(summary));
            continue;
        }
        if (item.Groups.empty())
            throw NzbFormatError("the file \"" + item.Subject + "\" names no group");

        queue_.append(EnqueuedRow({.SubjectID = summary.SubjectID,
                                   .AvailableSegments = summary.Segments,
                                   .TotalSegments = summary.Segments,
                                   .FileSize = summary.FileSize,
                                   .Subject = item.Subject,
                                   .NewsGroups = item.Groups.front()},
                                  NzbOrigin{importFile, std::move(segments)}));
        queued.addedLastRow(summary.SubjectID);
        report.added.push_back(std::move(summary));
    }
}

void MoveLastRowsToHead(QueueTable& queue, std::size_t count) {
    count = std::min(count, queue.count());
    if (count == 0 || count == queue.count())
        return;
    std::vector<QueueRecord> moved;
    moved.reserve(count);
    for (std::size_t i = queue.count() - count; i < queue.count(); ++i)
        moved.push_back(queue.at(i));
    UpdateHold hold(queue);
    for (std::size_t i = 0; i < count; ++i)
        queue.remove(queue.count() - 1);
    for (std::size_t i = 0; i < count; ++i)
        queue.insert(i, std::move(moved[i]));
}

} // namespace tarvik

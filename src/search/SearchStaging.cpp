/*
 * Turns answer records and newznab releases into rows of the worker's own result and queue tables,
 * then copies those rows into the window's tables. Index service records are filtered by size, and
 * queue rows also by the isQueued lookup. Releases are filtered by title and size.
 * StageSearchAnswer drives the reader with a handler that stages each record and checks the stop
 * token between steps.
 */
#include "search/SearchStaging.h"

#include "core/tables/EnqueuedRow.h"
#include "core/util/Sizes.h"
#include "search/MailDate.h"

#include <charconv>

namespace tarvik {

QueueRecord QueueRecordFromResult(const ResultRecord& result) {
    // The numeric identifier is turned into its decimal text, the form queue rows carry.
    return EnqueuedRow({.SubjectID = std::to_string(result.SubjectID),
                        .AvailableSegments = result.AvailableSegments,
                        .TotalSegments = result.TotalSegments,
                        .FileSize = result.FileSize,
                        .Subject = result.Subject,
                        .NewsGroups = result.Newsgroups});
}

SearchStaging::SearchStaging(std::string completePicture, std::string incompletePicture)
    : completePicture_(std::move(completePicture)), incompletePicture_(std::move(incompletePicture)) {}

namespace {

ResultRecord resultRecordOf(const SearchAnswerRecord& record, const std::string& complete,
                            const std::string& incomplete) {
    ResultRecord row;
    row.EntryType = record.EntryType;
    row.EntrySize = record.EntrySize;
    row.SubjectID = record.SubjectID;
    row.AvailableSegments = record.AvailableSegments;
    row.TotalSegments = record.TotalSegments;
    row.FileSize = KilobytesFromBytes(record.Size);
    row.Subject = record.Subject;
    row.Poster = record.Poster;
    row.Date = record.Date;
    row.Newsgroups = record.Newsgroups;
    // Complete only when every segment is there: 40 of 40 gets the complete picture, 39 of 40 the
    // incomplete one.
    row.Image = record.AvailableSegments == record.TotalSegments ? complete : incomplete;
    return row;
}

} // namespace

void SearchStaging::AddResultRow(const SearchAnswerRecord& record) {
    if (record.Size <= 0)
        return;
    // A row that fails to be appended is dropped on its own, so the reading of the answer goes on.
    try {
        results_.append(resultRecordOf(record, completePicture_, incompletePicture_));
    } catch (...) {
    }
}

bool SearchStaging::AddReleaseRow(const NewznabRelease& release, const std::string& indexerUrl) {
    // The seen key is the title with the size, so the same title with another size is kept.
    if (!releasesSeen_.emplace(release.Title, release.Size).second)
        return false;
    ResultRecord row;
    std::int64_t id = 0;
    // The leading digits of the guid become the numeric identifier; a guid that does not start
    // with digits leaves it at 0.
    std::from_chars(release.Guid.data(), release.Guid.data() + release.Guid.size(), id);
    row.SubjectID = id;
    // A completion of 87 gives 87 of 100 and the incomplete picture; no completion gives 1 of 1,
    // which is complete.
    row.TotalSegments = release.Completion ? 100 : 1;
    row.AvailableSegments = release.Completion ? *release.Completion : 1;
    row.FileSize = KilobytesFromBytes(release.Size);
    row.Subject = release.Title;
    row.Poster = release.Poster;
    row.Date = release.Published ? FormatUtcDate(*release.Published) : std::string();
    row.Newsgroups = release.Group;
    row.Image = row.AvailableSegments == row.TotalSegments ? completePicture_ : incompletePicture_;
    row.IndexerUrl = indexerUrl;
    row.ReleaseGuid = release.Guid;
    row.NzbUrl = release.NzbUrl;
    results_.append(std::move(row));
    return true;
}

void SearchStaging::AddQueueRow(const SearchAnswerRecord& record, const IsQueuedCheck& isQueued) {
    if (record.Size <= 0)
        return;
    try {
        // The pictures are empty because QueueRecordFromResult takes no picture from the result.
        auto row = QueueRecordFromResult(resultRecordOf(record, {}, {}));
        // Only the window's queue counts: an identifier twice in one answer is queued twice.
        if (isQueued && isQueued(row.SubjectID)) {
            ++alreadyQueued_;
            return;
        }
        queueRows_.append(std::move(row));
    } catch (...) {
    }
}

void SearchStaging::DeliverResults(ResultTable& target) const {
    if (results_.empty())
        return;
    UpdateHold hold(target);
    for (const auto& row : results_.rows())
        target.append(row.record);
}

void SearchStaging::DeliverQueueRows(QueueTable& target) const {
    if (queueRows_.empty())
        return;
    UpdateHold hold(target);
    for (const auto& row : queueRows_.rows())
        target.append(row.record);
}

SearchReadOutcome StageSearchAnswer(ByteStream& response, SearchStaging& staging, bool autoDownload,
                                    const SearchStaging::IsQueuedCheck& isQueued, std::stop_token stop) {
    SearchAnswerReader reader(response);
    // Records are read whether or not the header parse succeeded.
    reader.ReadHeader();
    if (stop.stop_requested())
        return SearchReadOutcome::StoppedBeforeRecords;
    reader.ReadRecords([&](const SearchAnswerRecord& record) {
        staging.AddResultRow(record);
        if (stop.stop_requested())
            return false;
        if (autoDownload)
            staging.AddQueueRow(record, isQueued);
        return !stop.stop_requested();
    });
    return SearchReadOutcome::RecordsRead;
}

} // namespace tarvik

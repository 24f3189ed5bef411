// The search worker's own staging tables: result rows and queue rows made from the records of one
// answer, handed to the window's tables in one step at the end.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/util/ByteStream.h"
#include "search/NewznabAnswer.h"
#include "search/SearchAnswer.h"

#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

namespace tarvik {

// The new queue entry of a result, as auto-download and the result commands queue it. It carries
// no message-ids: its worker asks the index service for the segment list.
QueueRecord QueueRecordFromResult(const ResultRecord& result);

class SearchStaging {
public:
    // Looks an identifier text up in the window's queue table (on the UI thread).
    using IsQueuedCheck = std::function<bool(const std::string& subjectId)>;

    SearchStaging(std::string completePicture, std::string incompletePicture);

    // A result row for a record whose size is above 0, marked complete when every segment is
    // available; nothing for other records.
    void AddResultRow(const SearchAnswerRecord& record);
    // A queue row for a record whose size is above 0 and whose identifier is not queued yet.
    void AddQueueRow(const SearchAnswerRecord& record, const IsQueuedCheck& isQueued);

    // A result row for a release of a newznab indexer: its title the subject, its completeness
    // (percent) as available of 100 segments, complete when the indexer does not tell. The same
    // release from a second indexer (title and size alike) is left out; false then. The row keeps
    // where its NZB is fetched: `indexerUrl`, the guid and the NZB link.
    bool AddReleaseRow(const NewznabRelease& release, const std::string& indexerUrl);

    ResultTable& Results() { return results_; }
    // Records left out of the queue rows because their identifier was queued already.
    std::size_t AlreadyQueued() const { return alreadyQueued_; }
    QueueTable& QueueRows() { return queueRows_; }

    // Appends every staged row to the window's tables, in staging order (on the UI thread).
    void DeliverResults(ResultTable& target) const;
    void DeliverQueueRows(QueueTable& target) const;

private:
    std::string completePicture_;
    std::string incompletePicture_;
    ResultTable results_;
    QueueTable queueRows_;
    std::size_t alreadyQueued_ = 0;
    std::set<std::pair<std::string, std::int64_t>> releasesSeen_;
};

enum class SearchReadOutcome {
    StoppedBeforeRecords, // nothing is to be delivered
    RecordsRead,          // deliver what was staged, also after a stop during the records
};

// Reads a whole answer into `staging`: the header, then every record (a result row, and a queue
// row when `autoDownload`), honouring a stop request at the fixed check points: after the header,
// after a record's result row, and after its queue row.
SearchReadOutcome StageSearchAnswer(ByteStream& response, SearchStaging& staging, bool autoDownload,
                                    const SearchStaging::IsQueuedCheck& isQueued, std::stop_token stop);

} // namespace tarvik

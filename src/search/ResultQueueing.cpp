/*
 * Queues rows built from search results while keeping one row per identifier. The identifiers
 * already in the queue are gathered once, in folded case. Each result's identifier is then checked
 * against that set and added to it before its row is placed.
 */
#include "search/ResultQueueing.h"

#include "search/SearchStaging.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>

namespace tarvik {
namespace {

// Lower-cases each byte on its own, so identifiers that differ only in letter case compare equal.
std::string foldedCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

QueueingOutcome QueueResults(QueueTable& queue, const std::vector<ResultRecord>& results,
                             QueuePlacement placement) {
    QueueingOutcome outcome;
    if (results.empty())
        return outcome;
    // One pass over the queue instead of one per result: queues of many thousand rows are common.
    std::unordered_set<std::string> queued;
    queued.reserve(queue.count() + results.size());
    for (const auto& row : queue.rows())
        queued.insert(foldedCase(row.record.SubjectID));

    UpdateHold hold(queue);
    for (const auto& result : results) {
        auto row = QueueRecordFromResult(result);
        // A failed insert means the identifier was in the queue or came earlier in `results`; both
        // count as already queued.
        if (!queued.insert(foldedCase(row.SubjectID)).second) {
            ++outcome.alreadyQueued;
            continue;
        }
        if (placement == QueuePlacement::First)
            queue.insert(0, std::move(row));
        else
            queue.append(std::move(row));
        ++outcome.added;
    }
    return outcome;
}

} // namespace tarvik

/*
 * Gives each QueueState its Status text and its traits from one constant table, and answers
 * questions about a Status string by finding the row it matches. A state that takes a reason is
 * matched by its text as a prefix; every other state's text must match whole. A compile-time check
 * holds the table to the order of the enumeration, so a state's value is its row's index.
 * ResetInterruptedEntries uses the Interrupted trait to put entries back to Enqueued, with the
 * table's display updates held.
 */
#include "core/tables/QueueStatus.h"

#include <array>
#include <stdexcept>

namespace tarvik {
namespace {

// Distinct bits ORed into a row's traits; a test with & picks out one trait.
enum Trait : unsigned {
    Reason = 1u << 0,      // the text is followed by a reason
    Request = 1u << 1,     // written by a command for the manager's next round
    Unfinished = 1u << 2,  // more is to come for the entry
    Interrupted = 1u << 3, // waits again at the next start of the program
};

// `done` is set only for Stopping, Pausing and Resuming.
struct StateRow {
    QueueState state;
    std::string_view text;
    unsigned traits;
    std::optional<QueueState> done; // what the manager writes for a request
};

using enum QueueState;

// The whole vocabulary. A new state needs its row here, and the compiler holds the rows to the
// order of the enumeration.
constexpr StateRow kStates[] = {
    {Enqueued, "Enqueued", Unfinished, {}},
    {Downloading, "Downloading", Unfinished | Interrupted, {}},
    {MissingGroup, "Missing Group", 0, {}},
    {MissingSegment, "Missing Segment", 0, {}},
    {NoSegments, "No Segments", 0, {}},
    {SegmentListFailed, "Segment List Failed: ", Reason, {}},
    {Decoding, "Decoding", Unfinished, {}},
    {Complete, "Complete", 0, {}},
    {Corrupt, "Corrupt", 0, {}},
    {CorruptWithReason, "Corrupt - ", Reason, {}},
    {Empty, "Empty", 0, {}},
    {ErrorInDownload, "Error in Download", 0, {}},
    {Stopping, "Stopping", Request | Unfinished, Stopped},
    {Stopped, "Stopped", 0, {}},
    {Pausing, "Pausing", Request | Unfinished | Interrupted, Paused},
    {Paused, "Paused", Interrupted, {}},
    {Resuming, "Resuming", Request | Unfinished | Interrupted, Resumed},
    {Resumed, "Resumed", Interrupted, {}},
    {Clearing, "Clearing", Request | Unfinished, {}},
    {Held, "Held", 0, {}},
    {StoppedWithReason, "Stopped - ", Reason, {}},
};

constexpr std::size_t kStateCount = std::size(kStates);

constexpr bool RowsFollowTheEnumeration() {
    for (std::size_t i = 0; i < kStateCount; ++i)
        if (static_cast<std::size_t>(kStates[i].state) != i)
            return false;
    return true;
}
static_assert(RowsFollowTheEnumeration(), "one row per state, in the order of QueueState");

// Indexes by the enumerator's value, which the static_assert makes the row's position; `state`
// must be one of the enumerators.
const StateRow& RowOf(QueueState state) {
    return kStates[static_cast<std::size_t>(state)];
}

// Returns the first row in table order that matches, and nullptr for a server reply or any other
// text. For example, "Stopped - no repair" fails the whole-text test of Stopped and matches
// StoppedWithReason by its prefix "Stopped - ".
const StateRow* RowOfStatus(std::string_view status) {
    for (const auto& row : kStates)
        if ((row.traits & Reason) ? status.starts_with(row.text) : status == row.text)
            return &row;
    return nullptr;
}

bool StatusHas(std::string_view status, Trait trait) {
    const StateRow* row = RowOfStatus(status);
    return row && (row->traits & trait);
}

} // namespace

// Built at compile time into static storage, so the span stays valid for the life of the program.
std::span<const QueueState> AllQueueStates() {
    static constexpr auto states = [] {
        std::array<QueueState, kStateCount> all{};
        for (std::size_t i = 0; i < kStateCount; ++i)
            all[i] = kStates[i].state;
        return all;
    }();
    return states;
}

// The strings are built on the first call. `at` throws std::out_of_range for a value outside the
// enumeration.
const std::string& StatusText(QueueState state) {
    static const auto texts = [] {
        std::array<std::string, kStateCount> all;
        for (std::size_t i = 0; i < kStateCount; ++i)
            all[i] = std::string(kStates[i].text);
        return all;
    }();
    return texts.at(static_cast<std::size_t>(state));
}

std::string StatusWithReason(QueueState state, std::string_view reason) {
    if (!TakesReason(state))
        throw std::logic_error("the Status \"" + StatusText(state) + "\" takes no reason");
    // For example, CorruptWithReason with "bad crc" gives "Corrupt - bad crc".
    return StatusText(state) + std::string(reason);
}

bool TakesReason(QueueState state) {
    return RowOf(state).traits & Reason;
}

std::optional<QueueState> StateOfStatus(std::string_view status) {
    if (const StateRow* row = RowOfStatus(status))
        return row->state;
    return std::nullopt;
}

// Tests one state's row only, so "Corrupt - bad crc" shows CorruptWithReason but not Corrupt.
bool HasState(std::string_view status, QueueState state) {
    const StateRow& row = RowOf(state);
    return (row.traits & Reason) ? status.starts_with(row.text) : status == row.text;
}

bool IsRequest(std::string_view status) {
    return StatusHas(status, Request);
}

std::optional<QueueState> RequestDone(QueueState request) {
    return RowOf(request).done;
}

bool IsUnfinished(std::string_view status) {
    return StatusHas(status, Unfinished);
}

bool IsInterrupted(std::string_view status) {
    return StatusHas(status, Interrupted);
}

// An empty queue returns before any hold, so views get no held and resumed pair of notices.
void ResetInterruptedEntries(QueueTable& queue) {
    if (queue.empty())
        return;
    // An exception ends the loop, so the rows after the failing one are not reached; rows already
    // set stay Enqueued.
    try {
        UpdateHold hold(queue);
        for (std::size_t row = 0; row < queue.count(); ++row)
            if (IsInterrupted(queue.at(row).Status))
                queue.setField(row, QueueRecord::fStatus, StatusText(Enqueued));
    } catch (...) {
        // Housekeeping: a row that cannot be written keeps its Status.
    }
}

} // namespace tarvik

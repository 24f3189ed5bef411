// The queue entry's Status: every text it can hold and what the commands, the download manager,
// the workers and the programs ask of it. The texts are what the queue file stores and what the
// person reads, so they never change; comparisons are exact (letter case counts).
#pragma once

#include "core/tables/RecordTable.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvik {

// Every Status with a text of its own. A news server's reply is a Status too, with no state here.
enum class QueueState {
    Enqueued,          // waiting for a worker
    Downloading,       // a worker fetches the entry's articles
    MissingGroup,      // the server being tried did not select the group, and gave no reply
    MissingSegment,    // the server being tried did not give an article, and gave no reply
    NoSegments,        // the entry's segment list holds no message-id
    SegmentListFailed, // "Segment List Failed: " and why the index service gave no segment list
    Decoding,          // every segment is on disk; joining and decoding run
    Complete,          // the output file is written
    Corrupt,           // UU decoding failed
    CorruptWithReason, // "Corrupt - " and the yEnc decoder's reason
    Empty,             // no part file was there to join
    ErrorInDownload,   // an unexpected failure ended the worker
    Stopping,          // request of the Stop command
    Stopped,
    Pausing, // request of the Pause command
    Paused,
    Resuming, // request of the Resume command
    Resumed,
    Clearing, // request of the Clear command; its row is deleted
    // A recovery volume held back until its release turns out to need it; Resume and Restart let it
    // download. Not interrupted: a held volume stays held across a restart.
    Held,
    // "Stopped - " and why the entry is not worth downloading (its release cannot be repaired)
    StoppedWithReason,
};

// Every state, in the order of the enumeration.
std::span<const QueueState> AllQueueStates();

// The Status of a state; for a state that takes a reason, the text that comes before the reason.
const std::string& StatusText(QueueState state);
// The Status of a state that takes a reason: its text, then the reason. Throws std::logic_error
// for a state without a reason.
std::string StatusWithReason(QueueState state, std::string_view reason);
bool TakesReason(QueueState state);

// The state that a Status shows; none for a server's reply or any other text.
std::optional<QueueState> StateOfStatus(std::string_view status);
// Whether a Status shows `state` (with any reason, for a state that takes one).
bool HasState(std::string_view status, QueueState state);

// A command's request that the download manager's next round carries out.
bool IsRequest(std::string_view status);
// What the manager writes once it has carried out `request`; none for "Clearing", whose row goes,
// and for a state that is no request.
std::optional<QueueState> RequestDone(QueueState request);

// The entry still has something coming: a worker is to start or runs on it, or a request waits.
// A running worker's server reply is not counted here; ask the manager for its workers.
bool IsUnfinished(std::string_view status);

// The entry was cut off while a worker ran, or its pause or resume was never carried out: at the
// next start of the program it waits again.
bool IsInterrupted(std::string_view status);

// Turns every interrupted entry's Status ("Downloading", "Paused", "Resumed", "Pausing",
// "Resuming") into "Enqueued".
void ResetInterruptedEntries(QueueTable& queue);

} // namespace tarvik

// The queue's Status vocabulary: the texts the queue file holds, how a text is read back into its
// state, and the questions the window, the manager and the command line ask of it.
#include "core/tables/QueueStatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using enum QueueState;

// Saved queues hold these texts: a changed one would no longer be recognised after an update.
TEST(QueueStatus, EveryStateKeepsItsTextAndIsReadBackFromIt) {
    // Each state is listed with the exact text a saved queue holds. The three states that take a
    // reason store only their prefix, separator included.
    const struct {
        QueueState state;
        const char* text;
    } cases[] = {
        {Enqueued, "Enqueued"},
        {Downloading, "Downloading"},
        {MissingGroup, "Missing Group"},
        {MissingSegment, "Missing Segment"},
        {NoSegments, "No Segments"},
        {SegmentListFailed, "Segment List Failed: "},
        {Decoding, "Decoding"},
        {Complete, "Complete"},
        {Corrupt, "Corrupt"},
        {CorruptWithReason, "Corrupt - "},
        {Empty, "Empty"},
        {ErrorInDownload, "Error in Download"},
        {Stopping, "Stopping"},
        {Stopped, "Stopped"},
        {Pausing, "Pausing"},
        {Paused, "Paused"},
        {Resuming, "Resuming"},
        {Resumed, "Resumed"},
        {Clearing, "Clearing"},
        {Held, "Held"},
        {StoppedWithReason, "Stopped - "},
    };
    // Adding a state to AllQueueStates without listing it here fails this assertion.
    ASSERT_EQ(AllQueueStates().size(), std::size(cases)) << "a state without its text here";
    std::set<std::string> texts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StatusText(c.state), c.text);
        // Reading the text back must give the same state, so texts and states map one to one.
        EXPECT_EQ(StateOfStatus(c.text), c.state);
        EXPECT_TRUE(HasState(c.text, c.state));
        // set::insert reports false for a text already seen, so no two states may share a text.
        EXPECT_TRUE(texts.insert(c.text).second);
    }
}

// A reason state is recognised only by its full prefix, with the space after "-" or the ":".
// Matching is case-sensitive and trims nothing, so "enqueued" and " Complete" name no state.
TEST(QueueStatus, TextsWithAReasonAndTextsOfNoState) {
    const struct {
        std::string status;
        std::optional<QueueState> state;
    } cases[] = {
        {"Corrupt - Bad CRC", CorruptWithReason},
        {"Corrupt - ", CorruptWithReason},
        {"Corrupt", Corrupt},
        {"Corrupt -", std::nullopt},
        {"Stopped - the release lacks 12 recovery blocks", StoppedWithReason},
        {"Stopped", Stopped},
        {"Stopped -", std::nullopt},
        {"Segment List Failed: 401 Unauthorized", SegmentListFailed},
        {"Segment List Failed", std::nullopt},
        {"430 No Such Article Found", std::nullopt}, // a server's reply
        {"411 No such newsgroup", std::nullopt},
        {"enqueued", std::nullopt}, // letter case counts
        {"Complete ", std::nullopt},
        {" Complete", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(StateOfStatus(c.status), c.state);
        // HasState must be true for the one state StateOfStatus returns and false for every other
        // state. A text with no state matches none.
        for (QueueState state : AllQueueStates())
            EXPECT_EQ(HasState(c.status, state), c.state == state) << StatusText(state);
    }
}

// Exactly three states take a reason. StatusWithReason appends the reason to their prefix, as in
// "Stopped - " + "no use", and throws logic_error for any other state.
TEST(QueueStatus, OnlyTheFailuresTakeAReason) {
    EXPECT_EQ(StatusWithReason(CorruptWithReason, "Bad CRC"), "Corrupt - Bad CRC");
    EXPECT_EQ(StatusWithReason(SegmentListFailed, "timed out"), "Segment List Failed: timed out");
    EXPECT_EQ(StatusWithReason(StoppedWithReason, "no use"), "Stopped - no use");
    // Every state outside the three must refuse a reason, so a new state counts as taking no
    // reason unless it is added to the check above.
    for (QueueState state : AllQueueStates()) {
        if (state == CorruptWithReason || state == SegmentListFailed || state == StoppedWithReason) {
            EXPECT_TRUE(TakesReason(state));
            continue;
        }
        EXPECT_FALSE(TakesReason(state)) << StatusText(state);
        EXPECT_THROW(StatusWithReason(state, "why"), std::logic_error) << StatusText(state);
    }
}

// What each Status means to the manager's request passes, to the command line's wait for the end
// of the queue and to the start of the program. A server's reply and texts with a reason count as
// finished: a running worker is asked about apart from its row.
TEST(QueueStatus, WhatEachStatusAsksFor) {
    // request marks the transitional states the manager acts on, unfinished marks what the command
    // line still waits for, and interrupted marks what the start of the program resets. done is
    // what RequestDone gives for the state; Clearing has none.
    const struct {
        std::string status;
        bool request, unfinished, interrupted;
        std::optional<QueueState> done;
    } cases[] = {
        {"Enqueued", false, true, false, {}},
        {"Downloading", false, true, true, {}},
        {"Decoding", false, true, false, {}},
        {"Stopping", true, true, false, Stopped},
        {"Pausing", true, true, true, Paused},
        {"Resuming", true, true, true, Resumed},
        {"Clearing", true, true, false, {}},
        {"Stopped", false, false, false, {}},
        {"Paused", false, false, true, {}},
        {"Resumed", false, false, true, {}},
        {"Complete", false, false, false, {}},
        {"Corrupt", false, false, false, {}},
        {"Corrupt - Bad CRC", false, false, false, {}},
        {"Empty", false, false, false, {}},
        {"Error in Download", false, false, false, {}},
        {"Missing Group", false, false, false, {}},
        {"Missing Segment", false, false, false, {}},
        {"No Segments", false, false, false, {}},
        {"Segment List Failed: no connection", false, false, false, {}},
        {"430 No Such Article Found", false, false, false, {}},
        {"Held", false, false, false, {}},
        {"Stopped - the release lacks 3 recovery blocks", false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(IsRequest(c.status), c.request);
        EXPECT_EQ(IsUnfinished(c.status), c.unfinished);
        EXPECT_EQ(IsInterrupted(c.status), c.interrupted);
        // RequestDone is checked only for texts that name a state. A server reply such as "430
        // ..." has none to ask about.
        if (auto state = StateOfStatus(c.status)) {
            EXPECT_EQ(RequestDone(*state), c.done);
        }
    }
}

// Downloading, Paused, Resumed, Pausing and Resuming become Enqueued. Every other text is kept,
// including the lowercase "downloading", which names no state.
TEST(QueueStatus, TheStartOfTheProgramSetsInterruptedEntriesWaitingAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> beforeAfter = {
        {"Downloading", "Enqueued"},
        {"Paused", "Enqueued"},
        {"Resumed", "Enqueued"},
        {"Pausing", "Enqueued"},
        {"Resuming", "Enqueued"},
        {"Enqueued", "Enqueued"},
        {"Decoding", "Decoding"},
        {"Stopping", "Stopping"},
        {"Stopped", "Stopped"},
        {"Held", "Held"}, // a held recovery volume stays held across a restart
        {"Clearing", "Clearing"},
        {"Complete", "Complete"},
        {"Corrupt - Bad CRC", "Corrupt - Bad CRC"},
        {"430 No Such Article Found", "430 No Such Article Found"},
        {"downloading", "downloading"},
    };
    QueueTable queue;
    for (const auto& [status, expected] : beforeAfter) {
        QueueRecord row;
        // Giving each row its status as SubjectID keeps the rows distinct.
        row.SubjectID = status;
        row.Status = status;
        // The same nonzero Progress on every row lets the check below show that the reset touches
        // only Status.
        row.Progress = 4200;
        queue.append(row);
    }
    ResetInterruptedEntries(queue);
    ASSERT_EQ(queue.count(), beforeAfter.size());
    for (std::size_t i = 0; i < beforeAfter.size(); ++i) {
        SCOPED_TRACE(beforeAfter[i].first);
        EXPECT_EQ(queue.at(i).Status, beforeAfter[i].second);
        EXPECT_EQ(queue.at(i).Progress, 4200) << "only the Status changes";
    }

    // An empty table must pass through the reset without error and stay empty.
    QueueTable empty;
    ResetInterruptedEntries(empty);
    EXPECT_TRUE(empty.empty());
}

} // namespace
} // namespace tarvik

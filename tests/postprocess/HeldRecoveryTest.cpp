// Recovery volumes held back at import: they stay held across a restart of the program, and the
// Download Area's commands act on them as a person expects.
#include "postprocess/HeldRecovery.h"
#include "core/tables/EnqueuedRow.h"
#include "core/tables/QueueFile.h"
#include "core/tables/QueueStatus.h"
#include "download/QueueCommands.h"
#include "postprocess/Releases.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik::postprocess {
namespace {

// An import of `names`: one "Enqueued" row each, with the name quoted in its subject.
QueueTable imported(const std::vector<std::string>& names, std::vector<std::string>& ids) {
    QueueTable queue;
    for (const auto& name : names) {
        ids.push_back(std::to_string(ids.size() + 1));
        queue.append(EnqueuedRow({.SubjectID = ids.back(),
                                  .AvailableSegments = 1,
                                  .TotalSegments = 1,
                                  .FileSize = 1,
                                  .Subject = "\"" + name + "\" yEnc (1/1)",
                                  .NewsGroups = "alt.binaries.test"},
                                 NzbOrigin{"/nzb/post.nzb", "a@b\r\n"}));
    }
    return queue;
}

std::vector<std::string> statuses(const QueueTable& queue) {
    std::vector<std::string> all;
    for (const auto& row : queue.rows())
        all.push_back(row.record.Status);
    return all;
}

TEST(HeldRecovery, TheVolumesOfAnImportAreHeldAndStayHeldAcrossARestart) {
    std::vector<std::string> ids;
    auto queue = imported({"a.part1.rar", "a.par2", "a.vol00+01.par2", "a.vol01+02.par2", "a.nfo"}, ids);
    HoldRecoveryVolumes(queue, ids);
    const std::vector<std::string> expected{"Enqueued", "Enqueued", "Held", "Held", "Enqueued"};
    EXPECT_EQ(statuses(queue), expected);

    test::TempDir dir;
    SaveQueueFile(dir / "tarvik.DAT", queue);
    QueueTable restarted;
    LoadQueueFile(dir / "tarvik.DAT", restarted);
    ResetInterruptedEntries(restarted);
    EXPECT_EQ(statuses(restarted), expected) << "a held volume is no paused one";
}

TEST(HeldRecovery, AReleaseWithoutAnIndexKeepsItsSmallestVolumeToReadTheSetFrom) {
    std::vector<std::string> ids;
    auto queue = imported({"b.vol03+04.par2", "b.vol00+01.par2", "b.vol01+02.par2", "b.bin"}, ids);
    HoldRecoveryVolumes(queue, ids);
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"Held", "Enqueued", "Held", "Enqueued"}));
}

TEST(HeldRecovery, OnlyTheRowsJustImportedAreHeld) {
    std::vector<std::string> ids;
    auto queue = imported({"c.par2", "c.vol00+01.par2"}, ids);
    HoldRecoveryVolumes(queue, {"1"});
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"Enqueued", "Enqueued"}));
}

// The index file of an import goes ahead of the import's other rows, whatever the NZB's order, so
// that the set's slice size is known while the other files come in.
TEST(HeldRecovery, TheIndexFileOfAnImportComesFirst) {
    struct Case {
        std::vector<std::string> names;
        std::size_t alreadyThere; // rows ahead of the import, not to be moved
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"a.7z.001", "a.7z.002", "a.par2", "a.vol0+1.par2"},
         0,
         {"a.par2", "a.7z.001", "a.7z.002", "a.vol0+1.par2"}},
        {{"a.par2", "a.rar", "a.r00"}, 0, {"a.par2", "a.rar", "a.r00"}},
        {{"a.rar", "a.r00"}, 0, {"a.rar", "a.r00"}},
        {{"old.bin", "a.rar", "a.par2"}, 1, {"old.bin", "a.par2", "a.rar"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        auto queue = imported(c.names, ids);
        PutIndexFilesFirst(queue, std::vector<std::string>(
                                      ids.begin() + static_cast<std::ptrdiff_t>(c.alreadyThere), ids.end()));
        std::vector<std::string> order;
        for (const auto& row : queue.rows())
            order.push_back(EntryFileName(row.record));
        EXPECT_EQ(order, c.expected);
    }
}

// What each command of the Download Area makes of a held volume, with a download manager running.
TEST(HeldRecovery, TheCommandsActOnAHeldVolumeAsOnAnyWaitingEntryButResumeLetsItGo) {
    const struct {
        const char* command;
        std::function<void(QueueTable&)> run;
        const char* after; // nullptr: the row is gone
    } cases[] = {
        {"Resume", [](QueueTable& q) { WriteRequestToRows(q, {0}, QueueState::Resuming); }, "Enqueued"},
        {"Pause", [](QueueTable& q) { WriteRequestToRows(q, {0}, QueueState::Pausing); }, "Held"},
        {"Restart", [](QueueTable& q) { WriteStatusToRows(q, {0}, StatusText(QueueState::Enqueued)); },
         "Enqueued"},
        {"Stop", [](QueueTable& q) { WriteStatusToRows(q, {0}, StatusText(QueueState::Stopping)); },
         "Stopping"},
        {"Clear with a manager", [](QueueTable& q) { ClearRows(q, {0}, true); }, "Clearing"},
        {"Clear without one", [](QueueTable& q) { ClearRows(q, {0}, false); }, nullptr},
        {"Clear All", [](QueueTable& q) { q.clear(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> ids;
        auto queue = imported({"d.vol00+01.par2", "d.par2"}, ids);
        HoldRecoveryVolumes(queue, ids);
        ASSERT_EQ(queue.at(0).Status, "Held");
        c.run(queue);
        const bool gone = queue.empty() || queue.at(0).SubjectID != "1";
        if (c.after)
            EXPECT_EQ(gone ? "" : queue.at(0).Status, c.after);
        else
            EXPECT_TRUE(gone);
    }
    // Resume and Pause on other rows are the requests they always were.
    std::vector<std::string> ids;
    auto queue = imported({"e.bin", "f.bin"}, ids);
    WriteRequestToRows(queue, {0}, QueueState::Pausing);
    WriteRequestToRows(queue, {1}, QueueState::Resuming);
    EXPECT_EQ(statuses(queue), (std::vector<std::string>{"Pausing", "Resuming"}));
}

} // namespace
} // namespace tarvik::postprocess

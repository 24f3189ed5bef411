// The download manager and its workers against news servers on loopback, with files posted in yEnc
// parts that must arrive whole: fetched, joined and decoded.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"
#include "core/tables/TableOperations.h"
#include "core/threads/BackgroundThreads.h"
#include "download/InPlaceStore.h"
#include "support/AnswerBytes.h"
#include "support/CannedHttpServer.h"
#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

class DownloadManagerTest : public DownloadFixture {
protected:
    bool rowIs(const std::string& id, const std::string& status) {
        return queue.locate(QueueRecord::fSubjectID, id) && row(id).Status == status;
    }
    // The entry's status, once no worker runs any more (so every write of the worker is done).
    bool endedAs(const std::string& id, const std::string& status) {
        return manager->RunningWorkers() == 0 && rowIs(id, status);
    }
    std::filesystem::path partFolder(const std::string& id) { return downloads / "PartialDownloads" / id; }
    // The part file of a plain message-id, as an earlier run leaves it.
    std::filesystem::path partFile(const std::string& subjectId, const std::string& messageId) {
        return partFolder(subjectId) / (messageId + ".tmp");
    }
    // Whether the entry holds the article: in its place in the post's file, or as a part file.
    bool fetched(const std::string& subjectId, const std::string& messageId) {
        return std::filesystem::exists(partFile(subjectId, messageId)) ||
               InPlaceStore::Open(partFolder(subjectId))->Holds(messageId);
    }
    int bodyRequests(std::size_t server, const std::string& messageId) {
        auto commands = servers[server]->commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), "BODY <" + messageId + ">"));
    }
    // Every file of a part folder, by name.
    std::vector<std::string> filesIn(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code ignored;
        for (std::filesystem::directory_iterator file(folder, ignored), end; file != end;
             file.increment(ignored))
            names.push_back(file->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A row as queueing a search result makes it: its segments come from the service.
    void entryFromSearch(const std::string& subjectId, std::int64_t availableSegments = 1) {
        addNzbRow(subjectId, "alt.binaries.test", {});
        auto at = *queue.locate(QueueRecord::fSubjectID, subjectId);
        queue.setField(at, QueueRecord::fImportFile, std::string());
        queue.setField(at, QueueRecord::fAvailableSegments, availableSegments);
    }
};

// Waits on a worker's thread, never on the UI thread; false when `limit` passed first.
bool waitOffTheUiThread(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(DownloadManagerTest, AnNzbEntryDownloadsToComplete) {
    configureServer(0, 2);
    auto file = postFile("a", 5, "alt.binaries.test");
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_EQ(row("1").Filename, file.name);
    EXPECT_EQ(row("1").Progress, 10000);
    EXPECT_EQ(row("1").Server, servers[0]->host());
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
    EXPECT_TRUE(lamp.lit && lamp.green);
    EXPECT_FALSE(std::filesystem::exists(downloads / "PartialDownloads" / "1")) << "part files are removed";
}

// Whoever watches the rows (the window's grid, the command line's progress) never sees an outcome
// beside a file name not known yet or a bar short of full.
TEST_F(DownloadManagerTest, TheOutcomeArrivesWithItsFileNameAndFullProgress) {
    struct OutcomeWatch final : TableObserver {
        explicit OutcomeWatch(const QueueTable& table) : queue(table) {}
        void beforeInsert(std::size_t, std::size_t) override {}
        void afterInsert() override {}
        void beforeRemove(std::size_t, std::size_t) override {}
        void afterRemove() override {}
        void rowChanged(std::size_t row, std::size_t field) override {
            const auto& record = queue.at(row);
            if (field == QueueRecord::fStatus && record.Status == "Complete")
                seen.emplace_back(record.Filename, record.Progress);
        }
        void beforeReset() override {}
        void afterReset() override {}
        const QueueTable& queue;
        std::vector<std::pair<std::string, std::int32_t>> seen;
    } watch(queue);
    queue.addObserver(&watch);
    configureServer(0, 1);
    auto file = postFile("o", 3, "alt.binaries.test");
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    EXPECT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    stopManager();
    queue.removeObserver(&watch);
    EXPECT_EQ(watch.seen, (std::vector<std::pair<std::string, std::int32_t>>{{file.name, 10000}}));
}

// A 430 in the middle of a pipeline: the bodies asked for behind it still come from the first
// server, and the next server is asked for that article only.
TEST_F(DownloadManagerTest, AMissingSegmentFallsBackToTheNextServerReusingPartFiles) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto file = postFile("b", 5, "alt.binaries.test", {0, 1});
    servers[0]->removeArticle(file.ids[2]);
    addNzbRow("7", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("7", "Complete"); }));
    EXPECT_EQ(row("7").Server, servers[1]->host());
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file)) << "parts of both servers, joined";
    EXPECT_GE(servers[0]->peakBodiesDue(), 2) << "bodies were asked for several at once";
    // Server 1 served segments 1, 2, 4 and 5 and was asked for 3 once per attempt; server 2 only 3.
    for (int n : {0, 1, 3, 4})
        EXPECT_EQ(bodyRequests(0, file.ids[n]), 1) << n;
    EXPECT_EQ(bodyRequests(0, file.ids[2]), timing.attempts);
    EXPECT_EQ(servers[1]->commands(), (std::vector<std::string>{"MODE READER", "Group alt.binaries.test",
                                                                "BODY <" + file.ids[2] + ">"}));
}

TEST_F(DownloadManagerTest, AMissingGroupFallsBackToTheNextServer) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto file = postFile("c", 3, "alt.binaries.only2", {1});
    addNzbRow("8", "alt.binaries.only2", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("8", "Complete"); }));
    EXPECT_EQ(row("8").Server, servers[1]->host());
    EXPECT_EQ(servers[0]->commandCount("BODY"), 0);
    EXPECT_TRUE(arrivedWhole("alt.binaries.only2", file));
}

TEST_F(DownloadManagerTest, ASegmentNoServerHasLeavesTheLastServersReply) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto file = postFile("d", 3, "alt.binaries.test", {0, 1});
    servers[0]->removeArticle(file.ids[1]);
    servers[1]->removeArticle(file.ids[1]);
    addNzbRow("9", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(
        runUntil([&] { return manager->RunningWorkers() == 0 && row("9").Status.rfind("430", 0) == 0; }));
    EXPECT_FALSE(std::filesystem::exists(downloads / "alt.binaries.test" / file.name));
    EXPECT_FALSE(std::filesystem::exists(partFolder("9"))) << "the articles written in place are gone too";
}

TEST_F(DownloadManagerTest, RequestsWithoutAWorkerGetTheirDoneTexts) {
    configureServer(0, 1);
    for (auto [id, status] : std::vector<std::pair<std::string, std::string>>{
             {"1", "Stopping"}, {"2", "Pausing"}, {"3", "Resuming"}, {"4", "Clearing"}, {"5", "Complete"}})
        addNzbRow(id, "alt.binaries.test", {"x@test"}, status);
    startManager();
    ASSERT_TRUE(runUntil([&] { return queue.count() == 4 && rowIs("3", "Resumed"); }));
    EXPECT_EQ(row("1").Status, "Stopped");
    EXPECT_EQ(row("2").Status, "Paused");
    EXPECT_FALSE(queue.locate(QueueRecord::fSubjectID, std::string("4")));
    EXPECT_EQ(row("5").Status, "Complete");
    EXPECT_EQ(servers[0]->commandCount("BODY"), 0) << "only Enqueued rows start";
}

TEST_F(DownloadManagerTest, ClearingEveryRowEmptiesTheQueue) {
    configureServer(0, 1);
    addNzbRow("1", "alt.binaries.test", {"x@test"}, "Clearing");
    addNzbRow("2", "alt.binaries.test", {"y@test"}, "Clearing");
    startManager();
    ASSERT_TRUE(runUntil([&] { return queue.empty(); }));
}

TEST_F(DownloadManagerTest, TheThreadLimitKeepsTheSecondEntryWaiting) {
    configureServer(0, 1);
    auto slow = postFile("slow", 2, "alt.binaries.test");
    auto fast = postFile("fast", 1, "alt.binaries.test");
    servers[0]->setBodyPace(16, 100ms);
    addNzbRow("1", "alt.binaries.test", slow.ids);
    addNzbRow("2", "alt.binaries.test", fast.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Downloading"); }));
    EXPECT_EQ(manager->ThreadLimit(), 1);
    EXPECT_EQ(row("2").Status, "Enqueued");
    servers[0]->setBodyPace(0, 0ms);
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete") && rowIs("2", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", slow));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", fast));
}

TEST_F(DownloadManagerTest, StopDuringABodyEndsTheWorkerAndKeepsStopped) {
    configureServer(0, 1);
    auto file = postFile("e", 3, "alt.binaries.test");
    servers[0]->setBodyPace(8, 50ms);
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") > 0; }));
    SetRecordField(queue, std::string("Stopping"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Stopped") && manager->RunningWorkers() == 0; }));
    ui.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(row("1").Status, "Stopped") << "a stopped worker writes nothing more";
    EXPECT_FALSE(std::filesystem::exists(downloads / "PartialDownloads" / "1"));
}

// Post-processing stops the entries of a release past repair with a reason: the running worker
// ends, the row keeps the reason, and the ended entry is announced like any other.
TEST_F(DownloadManagerTest, AnEntryStoppedWithAReasonEndsItsWorkerAndKeepsTheReason) {
    configureServer(0, 1);
    auto stopped = postFile("s", 8, "alt.binaries.test");
    auto whole = postFile("w", 1, "alt.binaries.test");
    servers[0]->setBodyPace(8, 50ms);
    addNzbRow("1", "alt.binaries.test", stopped.ids);
    addNzbRow("2", "alt.binaries.test", whole.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") > 0; }));
    const std::string reason = "Stopped - not repairable, 3 blocks short";
    SetRecordField(queue, reason, "Status", 0);
    ASSERT_TRUE(runUntil([&] { return endedAs("2", "Complete"); }));
    ui.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(row("1").Status, reason) << "a worker stopped with a reason writes nothing more";
    EXPECT_FALSE(arrivedWhole("alt.binaries.test", stopped));
    EXPECT_EQ(finishedEntries, (std::vector<std::string>{"1", "2"}));
}

TEST_F(DownloadManagerTest, PauseHoldsTheWorkerAndResumeLetsItFinish) {
    configureServer(0, 1);
    auto file = postFile("f", 6, "alt.binaries.test");
    servers[0]->setBodyPace(16, 20ms);
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") > 0; }));
    SetRecordField(queue, std::string("Pausing"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Paused"); }));
    auto bodies = servers[0]->commandCount("BODY");
    ui.runUntil([] { return false; }, 300ms);
    EXPECT_LE(servers[0]->commandCount("BODY"), bodies + 1) << "a paused worker fetches nothing new";
    SetRecordField(queue, std::string("Resuming"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
}

TEST_F(DownloadManagerTest, RestartOfARunningEntryStartsANewWorkerThatFinishes) {
    configureServer(0, 2);
    auto file = postFile("g", 6, "alt.binaries.test");
    servers[0]->setBodyPace(32, 10ms);
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") >= 2; }));
    SetRecordField(queue, std::string("Enqueued"), "Status", 0);
    servers[0]->setBodyPace(0, 0ms);
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
}

TEST_F(DownloadManagerTest, EmptyingTheQueueStopsEveryWorker) {
    configureServer(0, 2);
    servers[0]->setBodyPace(8, 50ms);
    addNzbRow("1", "alt.binaries.test", postFile("h", 3, "alt.binaries.test").ids);
    addNzbRow("2", "alt.binaries.test", postFile("i", 3, "alt.binaries.test").ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 2; }));
    queue.clear();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 0; }));
}

TEST_F(DownloadManagerTest, AHeldManagerStartsNothingUntilReleased) {
    configureServer(0, 1);
    auto file = postFile("j", 1, "alt.binaries.test");
    startManager();
    ASSERT_TRUE(runUntil([&] { return lamp.green; }));
    manager->Hold();
    addNzbRow("1", "alt.binaries.test", file.ids);
    ui.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(row("1").Status, "Enqueued");
    manager->Release();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
}

TEST_F(DownloadManagerTest, ADroppedConnectionDuringABodyIsRetried) {
    configureServer(0, 1);
    timing.attempts = 6;
    timing.retryWait = 50ms;
    auto file = postFile("k", 3, "alt.binaries.test");
    servers[0]->dropInBody(file.ids[1], 10);
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    // The worker has opened the connection again after the drop.
    ASSERT_TRUE(runUntil([&] { return servers[0]->connectionCount() >= 2; }));
    servers[0]->clearDropInBody();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file)) << "nothing of the cut body is kept";
}

// A step of 10000 / n rounds to 0 from 20,000 segments on; such an entry (a file of many
// gigabytes) still downloads, and its progress reaches the end.
TEST_F(DownloadManagerTest, AnEntryOfTwentyThousandSegmentsDownloadsToFullProgress) {
    configureServer(0, 2);
    auto file = postFile("many", 20000, "alt.binaries.test", {0});
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil(
        [&] {
            return manager->RunningWorkers() == 0 && !rowIs("1", "Enqueued") && !rowIs("1", "Downloading");
        },
        300s));
    EXPECT_EQ(row("1").Status, "Complete");
    EXPECT_EQ(row("1").Progress, 10000);
    EXPECT_EQ(servers[0]->commandCount("BODY"), 20000);
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
}

TEST_F(DownloadManagerTest, LongMessageIdsAndIdsThatCleanAlikeEachHaveTheirOwnPartFile) {
    configureServer(0, 1);
    const std::string group = "alt.binaries.test";
    // RFC 3977 allows 250 bytes; "/", "\\" and "_" all become "_" in a file name.
    std::vector<std::string> ids = {std::string(245, 'l') + "@test", "p/q@test", "p_q@test", "p\\q@test",
                                    std::string(244, 'l') + "x@test"};
    const std::string data = RandomBytes(ids.size() * kPartSize, 7);
    servers[0]->postFile(group, "ids.bin", data, ids);
    addNzbRow("1", group, ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 0 && !rowIs("1", "Enqueued"); }));
    EXPECT_EQ(row("1").Status, "Complete");
    EXPECT_EQ(ReadFileOrEmpty(downloads / group / "ids.bin"), data) << "every part in its place";
    for (const auto& id : ids)
        EXPECT_EQ(bodyRequests(0, id), 1) << id.substr(0, 20) << " fetched once, never taken for another";
}

// A message-id or group that cannot be sent is refused before any command goes out: the Status
// then says what failed, not what the server answered to the command before. The queue's fields
// end at NUL and at line ends, so such a message-id can only come from the service's list.
TEST_F(DownloadManagerTest, ANameThatCannotBeSentGivesTheSystemsOwnStatus) {
    configureServer(0, 2);
    servers[0]->postFile("alt.binaries.test", "ok.bin", "ok", {"ok@test"});
    CannedHttpServer service(CannedHttpServer::Answer(
        "HTTP/1.0 200 OK", SegmentListHeader() + SegmentRecord(1, 100, "ok@test") +
                               SegmentRecord(2, 100, "bad\r\nQUIT\r\nBODY <ok@test")));
    settings.ServiceURL = service.url();
    entryFromSearch("1", 2);
    addNzbRow("2", std::string("alt.binaries\0test", 17), {"ok@test"});
    startManager();
    ASSERT_TRUE(runUntil([&] {
        return manager->RunningWorkers() == 0 && !rowIs("1", "Enqueued") && !rowIs("2", "Enqueued");
    }));
    EXPECT_EQ(row("1").Status, "Missing Segment");
    EXPECT_EQ(row("2").Status, "Missing Group");
    EXPECT_EQ(servers[0]->commandCount("QUIT"), 0) << "nothing of the refused id reaches the server";
}

// The reason comes first and short, so that the Status field (64 characters) shows it; the whole
// text goes to standard error.
TEST_F(DownloadManagerTest, AFailedSegmentListSaysWhyInTheStatus) {
    IndexServer service;
    service.addUser("reader", "reader-password");
    const int closedPort = ClosedLoopbackPort();
    struct Case {
        std::string serviceUrl;
        std::string password;
        std::string status;
        std::string logged; // a piece of the full text on standard error
    };
    for (const auto& c : std::vector<Case>{
             {service.url(), "wrong-password", "Segment List Failed: 401 Unauthorized", "401"},
             {"http://127.0.0.1:" + std::to_string(closedPort), "reader-password",
              "Segment List Failed: no connection", std::to_string(closedPort)},
         }) {
        configureServer(0, 1);
        settings.ServiceURL = c.serviceUrl;
        settings.Username = "reader";
        settings.Password = c.password;
        entryFromSearch("5");
        testing::internal::CaptureStderr();
        startManager();
        bool ended = runUntil([&] {
            return manager->RunningWorkers() == 0 && !rowIs("5", "Enqueued") && !rowIs("5", "Downloading");
        });
        stopManager();
        auto logged = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << c.serviceUrl;
        EXPECT_EQ(row("5").Status, c.status);
        EXPECT_NE(logged.find("entry 5"), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        queue.clear();
    }
}

// A restarted entry gets a new worker while the old one winds down. Here the new worker begins
// only once the old one has ended: the old one must know by then that its part files are wanted.
TEST_F(DownloadManagerTest, ARestartKeepsThePartFilesForTheNewWorker) {
    configureServer(0, 2);
    // The held-back new worker writes "Downloading" well before the next round, which would
    // otherwise take the row, still "Enqueued", for one more restart.
    timing.round = 300ms;
    auto file = postFile("r", 6, "alt.binaries.test");
    const auto& ids = file.ids;
    servers[0]->setBodyPace(16, 20ms);
    std::atomic<int> started{0};
    workerStarting = [&](const std::string&) {
        if (++started != 2)
            return;
        // The new worker's record is added in the same step that stopped the old worker; the
        // old one's end notice comes after that step.
        waitOffTheUiThread([&] { return manager->RunningWorkers() == 2; }, 10s);
        waitOffTheUiThread([&] { return manager->RunningWorkers() == 1; }, 10s);
    };
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return fetched("1", ids[1]); }));
    SetRecordField(queue, std::string("Enqueued"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return started.load() == 2; }));
    servers[0]->setBodyPace(0, 0ms);
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(bodyRequests(0, ids[0]), 1) << "the new worker took the old one's part file";
    EXPECT_EQ(bodyRequests(0, ids[1]), 1);
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
    EXPECT_FALSE(std::filesystem::exists(partFolder("1")));
}

// The end of the program is not a Stop: an unfinished entry keeps what it fetched, as after a
// kill, and the next run goes on from there.
TEST_F(DownloadManagerTest, TheProgramsEndKeepsThePartFilesAndTheNextRunResumes) {
    configureServer(0, 1);
    auto file = postFile("k", 6, "alt.binaries.test");
    const auto& ids = file.ids;
    servers[0]->setBodyPace(16, 20ms);
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return fetched("1", ids[1]); }));
    stopManager();
    auto kept = static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return fetched("1", id); }));
    ASSERT_GE(kept, 2u);
    for (const auto& name : filesIn(partFolder("1")))
        EXPECT_EQ(name.find(".part"), std::string::npos) << "a body cut off is not kept: " << name;
    EXPECT_EQ(row("1").Status, "Downloading");

    // The next start of the program. Requests of the first run that were on their way when it
    // ended are behind it first.
    ASSERT_TRUE(runUntil([&] { return servers[0]->openConnectionCount() == 0; }));
    ResetInterruptedEntries(queue);
    servers[0]->setBodyPace(0, 0ms);
    servers[0]->resetCounters();
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_EQ(servers[0]->commandCount("BODY"), static_cast<int>(ids.size() - kept));
    EXPECT_EQ(bodyRequests(0, ids[0]), 0);
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file)) << "the kept parts and the new ones, joined";
    EXPECT_FALSE(std::filesystem::exists(partFolder("1"))) << "a finished entry deletes its part files";
}

// The window's close: the hand-over to the UI thread ends first, then the manager is told to stop.
TEST_F(DownloadManagerTest, ClosingTheWindowKeepsThePartFiles) {
    configureServer(0, 1);
    auto ids = postFile("w", 6, "alt.binaries.test").ids;
    servers[0]->setBodyPace(16, 20ms);
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return fetched("1", ids[1]); }));
    ui.close();
    manager->Terminate();
    EXPECT_TRUE(
        waitOffTheUiThread([&] { return !manager->IsRunning() && BackgroundThreads::count() == 0; }, 20s));
    manager.reset();
    EXPECT_TRUE(fetched("1", ids[0]));
    EXPECT_TRUE(fetched("1", ids[1]));
}

TEST_F(DownloadManagerTest, ClearDuringADownloadDeletesThePartFiles) {
    configureServer(0, 1);
    auto ids = postFile("c", 6, "alt.binaries.test").ids;
    servers[0]->setBodyPace(16, 20ms);
    addNzbRow("1", "alt.binaries.test", ids);
    addNzbRow("2", "alt.binaries.test", {"other@test"}, "Stopped");
    startManager();
    ASSERT_TRUE(runUntil([&] { return fetched("1", ids[1]); }));
    SetRecordField(queue, std::string("Clearing"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return queue.count() == 1 && manager->RunningWorkers() == 0; }));
    EXPECT_FALSE(std::filesystem::exists(partFolder("1")));
}

TEST_F(DownloadManagerTest, WithoutAnyConnectionTheManagerEndsAndTheLampStaysRed) {
    configureServer(0, 2);
    servers[0]->setGreeting(502);
    addNzbRow("1", "alt.binaries.test", {"x@test"});
    startManager();
    ASSERT_TRUE(runUntil([&] { return managerEnded; }));
    EXPECT_TRUE(lamp.lit);
    EXPECT_FALSE(lamp.green);
    EXPECT_EQ(row("1").Status, "Enqueued");
    manager.reset();
}

} // namespace
} // namespace tarvik::test

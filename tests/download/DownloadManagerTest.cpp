// The download manager and its workers against news servers on loopback, with text posts (the
// decoders have their own tests; here the content only has to arrive whole).
#include "DownloadFixture.h"

#include "core/TableOperations.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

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
    std::filesystem::path textOutput(const std::string& group, const std::string& firstId) {
        return downloads / group / (firstId + ".TXT");
    }
};

TEST_F(DownloadManagerTest, AnNzbEntryDownloadsToComplete) {
    configureServer(0, 2);
    auto ids = postArticles("a", 5, "alt.binaries.test");
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_EQ(row("1").Filename, ids[0] + ".TXT");
    EXPECT_EQ(row("1").Progress, 10000);
    EXPECT_EQ(row("1").Server, servers[0]->host());
    EXPECT_EQ(ReadFileOrEmpty(textOutput("alt.binaries.test", ids[0])), bodyOf(ids[0]));
    EXPECT_TRUE(lamp.lit && lamp.green);
    EXPECT_FALSE(std::filesystem::exists(downloads / "PartialDownloads" / "1")) << "part files are removed";
}

TEST_F(DownloadManagerTest, AMissingSegmentFallsBackToTheNextServerReusingPartFiles) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto ids = postArticles("b", 5, "alt.binaries.test", {0, 1});
    servers[0]->removeArticle(ids[2]);
    addNzbRow("7", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return rowIs("7", "Complete"); }));
    EXPECT_EQ(row("7").Server, servers[1]->host());
    // Server 1 served segments 1 and 2 and was asked for 3 once per attempt; server 2 only 3 to 5.
    EXPECT_EQ(servers[0]->commandCount("BODY"), 2 + timing.attempts);
    EXPECT_EQ(servers[1]->commandCount("BODY"), 3);
}

TEST_F(DownloadManagerTest, AMissingGroupFallsBackToTheNextServer) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto ids = postArticles("c", 3, "alt.binaries.only2", {1});
    addNzbRow("8", "alt.binaries.only2", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return rowIs("8", "Complete"); }));
    EXPECT_EQ(row("8").Server, servers[1]->host());
    EXPECT_EQ(servers[0]->commandCount("BODY"), 0);
}

TEST_F(DownloadManagerTest, ASegmentNoServerHasLeavesTheLastServersReply) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto ids = postArticles("d", 3, "alt.binaries.test", {0, 1});
    servers[0]->removeArticle(ids[1]);
    servers[1]->removeArticle(ids[1]);
    addNzbRow("9", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(
        runUntil([&] { return manager->RunningWorkers() == 0 && row("9").Status.rfind("430", 0) == 0; }));
    EXPECT_FALSE(std::filesystem::exists(textOutput("alt.binaries.test", ids[0])));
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
    auto slow = postArticles("slow", 2, "alt.binaries.test");
    auto fast = postArticles("fast", 1, "alt.binaries.test");
    servers[0]->setBodyPace(16, 100ms);
    addNzbRow("1", "alt.binaries.test", slow);
    addNzbRow("2", "alt.binaries.test", fast);
    startManager();
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Downloading"); }));
    EXPECT_EQ(manager->ThreadLimit(), 1);
    EXPECT_EQ(row("2").Status, "Enqueued");
    servers[0]->setBodyPace(0, 0ms);
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Complete") && rowIs("2", "Complete"); }));
}

TEST_F(DownloadManagerTest, StopDuringABodyEndsTheWorkerAndKeepsStopped) {
    configureServer(0, 1);
    auto ids = postArticles("e", 3, "alt.binaries.test");
    servers[0]->setBodyPace(8, 50ms);
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") > 0; }));
    SetRecordField(queue, std::string("Stopping"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Stopped") && manager->RunningWorkers() == 0; }));
    ui.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(row("1").Status, "Stopped") << "a stopped worker writes nothing more";
    EXPECT_FALSE(std::filesystem::exists(downloads / "PartialDownloads" / "1"));
}

TEST_F(DownloadManagerTest, PauseHoldsTheWorkerAndResumeLetsItFinish) {
    configureServer(0, 1);
    auto ids = postArticles("f", 6, "alt.binaries.test");
    servers[0]->setBodyPace(16, 20ms);
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") > 0; }));
    SetRecordField(queue, std::string("Pausing"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Paused"); }));
    auto bodies = servers[0]->commandCount("BODY");
    ui.runUntil([] { return false; }, 300ms);
    EXPECT_LE(servers[0]->commandCount("BODY"), bodies + 1) << "a paused worker fetches nothing new";
    SetRecordField(queue, std::string("Resuming"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Complete"); }));
}

TEST_F(DownloadManagerTest, RestartOfARunningEntryStartsANewWorkerThatFinishes) {
    configureServer(0, 2);
    auto ids = postArticles("g", 6, "alt.binaries.test");
    servers[0]->setBodyPace(32, 10ms);
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->commandCount("BODY") >= 2; }));
    SetRecordField(queue, std::string("Enqueued"), "Status", 0);
    servers[0]->setBodyPace(0, 0ms);
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_EQ(ReadFileOrEmpty(textOutput("alt.binaries.test", ids[0])), bodyOf(ids[0]));
}

TEST_F(DownloadManagerTest, EmptyingTheQueueStopsEveryWorker) {
    configureServer(0, 2);
    servers[0]->setBodyPace(8, 50ms);
    addNzbRow("1", "alt.binaries.test", postArticles("h", 3, "alt.binaries.test"));
    addNzbRow("2", "alt.binaries.test", postArticles("i", 3, "alt.binaries.test"));
    startManager();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 2; }));
    queue.clear();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 0; }));
}

TEST_F(DownloadManagerTest, AHeldManagerStartsNothingUntilReleased) {
    configureServer(0, 1);
    auto ids = postArticles("j", 1, "alt.binaries.test");
    startManager();
    ASSERT_TRUE(runUntil([&] { return lamp.green; }));
    manager->Hold();
    addNzbRow("1", "alt.binaries.test", ids);
    ui.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(row("1").Status, "Enqueued");
    manager->Release();
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Complete"); }));
}

TEST_F(DownloadManagerTest, ADroppedConnectionDuringABodyIsRetried) {
    configureServer(0, 1);
    timing.attempts = 6;
    timing.retryWait = 50ms;
    auto ids = postArticles("k", 3, "alt.binaries.test");
    servers[0]->dropInBody(ids[1], 10);
    addNzbRow("1", "alt.binaries.test", ids);
    startManager();
    // The worker has opened the connection again after the drop.
    ASSERT_TRUE(runUntil([&] { return servers[0]->connectionCount() >= 2; }));
    servers[0]->clearDropInBody();
    ASSERT_TRUE(runUntil([&] { return rowIs("1", "Complete"); }));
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

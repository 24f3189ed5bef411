// How the work of entries is spread over the connections of the pools: an entry alone borrows
// every free connection of its server, gives one back as soon as a newly started entry is handed
// it, and asks for several bodies at once on each connection unless the server does not bear it.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"
#include "core/tables/TableOperations.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

class ConnectionSpreadTest : public DownloadFixture {
protected:
    bool endedAs(const std::string& id, const std::string& status) {
        return manager->RunningWorkers() == 0 && queue.locate(QueueRecord::fSubjectID, id) &&
               row(id).Status == status;
    }
    int bodyRequests(std::size_t server, const std::string& messageId) {
        auto commands = servers[server]->commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), "BODY <" + messageId + ">"));
    }
};

TEST_F(ConnectionSpreadTest, OneEntryAloneUsesEveryFreeConnection) {
    configureServer(0, 4);
    auto file = postFile("alone", 40, "alt.binaries.test");
    // Bodies that take a while, so that connections working at once are seen doing so.
    servers[0]->setBodyPace(32, 2ms);
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
    EXPECT_EQ(servers[0]->peakBodyConnections(), 4);
    EXPECT_EQ(servers[0]->connectionCount(), 4) << "borrowed connections are the pool's own";
    for (const auto& id : file.ids)
        EXPECT_EQ(bodyRequests(0, id), 1) << id << " asked for once, over whichever connection";
    EXPECT_EQ(row("1").Progress, 10000);
}

TEST_F(ConnectionSpreadTest, ANewlyStartedWorkerGetsTheConnectionTheFirstOneBorrowed) {
    configureServer(0, 2);
    auto big = postFile("big", 60, "alt.binaries.test");
    auto small = postFile("small", 2, "alt.binaries.test");
    servers[0]->setBodyPace(16, 5ms);
    addNzbRow("1", "alt.binaries.test", big.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->peakBodyConnections() == 2; }))
        << "the entry alone borrows the second connection";
    addNzbRow("2", "alt.binaries.test", small.ids);
    ASSERT_TRUE(runUntil([&] { return row("2").Status == "Complete"; }))
        << row("2").Status << " " << row("1").Status << " workers " << manager->RunningWorkers();
    EXPECT_EQ(row("1").Status, "Downloading") << "the new entry did not wait for the first to end";
    EXPECT_EQ(servers[0]->connectionCount(), 2) << "the borrowed connection was handed over, not a new one";
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", big));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", small));
}

// A paused entry keeps only the connections it was handed: those it borrowed go back at once, so
// that an entry started meanwhile, handed one of them, does not wait for the pause to end.
TEST_F(ConnectionSpreadTest, APausedEntryGivesBackWhatItBorrowedAtOnce) {
    configureServer(0, 2);
    auto big = postFile("big", 60, "alt.binaries.test");
    auto small = postFile("small", 2, "alt.binaries.test");
    servers[0]->setBodyPace(16, 5ms);
    addNzbRow("1", "alt.binaries.test", big.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return servers[0]->peakBodyConnections() == 2; }))
        << "the entry alone holds both connections";
    SetRecordField(queue, std::string("Pausing"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return row("1").Status == "Paused"; }));
    addNzbRow("2", "alt.binaries.test", small.ids);
    EXPECT_TRUE(runUntil([&] { return row("2").Status == "Complete"; }, 10s))
        << row("2").Status << " at " << row("2").Progress << " while the first entry is paused";
    EXPECT_EQ(row("1").Status, "Paused");
    SetRecordField(queue, std::string("Resuming"), "Status", 0);
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", big));
}

TEST_F(ConnectionSpreadTest, EveryFreeWorkerPlaceIsFilledInOneRound) {
    configureServer(0, 3);
    timing.round = 60s; // only the first round can start them
    std::vector<PostedFile> files;
    for (int n = 1; n <= 3; ++n) {
        files.push_back(postFile("e" + std::to_string(n), 3, "alt.binaries.test"));
        addNzbRow(std::to_string(n), "alt.binaries.test", files.back().ids);
    }
    servers[0]->setBodyPace(8, 20ms);
    startManager();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 3; }));
    servers[0]->setBodyPace(0, 0ms);
    ASSERT_TRUE(runUntil(
        [&] { return endedAs("1", "Complete") && endedAs("2", "Complete") && endedAs("3", "Complete"); }));
    for (const auto& file : files)
        EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
}

TEST_F(ConnectionSpreadTest, AnEntryThatEndsLetsTheNextOneStartBeforeTheRound) {
    configureServer(0, 1);
    timing.round = 60s;
    auto first = postFile("first", 2, "alt.binaries.test");
    auto second = postFile("second", 2, "alt.binaries.test");
    addNzbRow("1", "alt.binaries.test", first.ids);
    addNzbRow("2", "alt.binaries.test", second.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete") && endedAs("2", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", second));
}

TEST_F(ConnectionSpreadTest, AServerThatClosesTheConnectionMidPipelineLosesNoArticle) {
    configureServer(0, 1);
    auto file = postFile("cut", 12, "alt.binaries.test");
    servers[0]->dropInBodyOnce(file.ids[4], 10);
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file)) << "in order, nothing of the cut body kept";
    EXPECT_GE(servers[0]->peakBodiesDue(), 2);
    EXPECT_EQ(servers[0]->connectionCount(), 2) << "opened again once";
    EXPECT_EQ(bodyRequests(0, file.ids[4]), 2) << "the cut body is fetched again";
    for (int n : {5, 6})
        EXPECT_GE(bodyRequests(0, file.ids[n]), 1) << "what was asked for behind it is asked again";
}

// A server that wants a login before every command answers a pipelined body with 480: it gets one
// command at a time from then on, with a login before each, and the entry completes.
TEST_F(ConnectionSpreadTest, AServerThatMisbehavesInAPipelineGetsOneBodyAtATime) {
    configureServer(0, 1);
    settings.Servers[0].Auth = true;
    settings.Servers[0].Username = "reader";
    settings.Servers[0].Password = "secret";
    servers[0]->requireLogin("reader", "secret", true);
    auto file = postFile("login", 6, "alt.binaries.test");
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }))
        << row("1").Status << " workers " << manager->RunningWorkers();
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
    for (const auto& id : file.ids)
        EXPECT_LE(bodyRequests(0, id), 3) << id;
}

// Pipelining switched off for a server, by the user's setting or by the manager's configuration:
// each of its connections has one body request on its way at a time; another server keeps it.
class PipeliningSwitchedOff : public ConnectionSpreadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PipeliningSwitchedOff, AsksForOneBodyAtATimeOnEachConnection) {
    const bool bySetting = GetParam();
    configureServer(0, 2);
    configureServer(1, 1);
    if (bySetting)
        settings.Servers[0].Pipelining = false;
    else
        pipelining = {false, true, true};
    auto file = postFile("one", 12, "alt.binaries.test", {0, 1});
    servers[0]->removeArticle(file.ids[5]);
    servers[0]->setBodyPace(32, 2ms); // bodies that take a while, so that both connections are seen at work
    addNzbRow("1", "alt.binaries.test", file.ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return endedAs("1", "Complete"); }));
    EXPECT_TRUE(arrivedWhole("alt.binaries.test", file));
    EXPECT_EQ(servers[0]->peakBodyConnections(), 2) << "both connections were used";
    EXPECT_EQ(servers[0]->peakBodiesDue(), 1);
    EXPECT_EQ(servers[1]->commandCount("BODY"), 1);
}

INSTANTIATE_TEST_SUITE_P(ByTheSettingOrTheConfiguration, PipeliningSwitchedOff, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "BySetting" : "ByConfiguration";
                         });

} // namespace
} // namespace tarvik::test

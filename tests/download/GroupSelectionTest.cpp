// Selecting the entry's group on a server: only the server's answer that it has no such group
// sends the worker to the next server; a connection that drops or a server that is unavailable for
// a moment is asked again, within the attempts an article gets.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;
using Fault = NntpTestServer::GroupFault;

class GroupSelectionTest : public DownloadFixture {
protected:
    GroupSelectionTest() { timing.attempts = 4; }

    // The entry's Status once it has ended and no worker runs any more.
    std::string endStatus(const std::string& id) {
        bool ended =
            runUntil([&] { return manager->RunningWorkers() == 0 && !IsUnfinished(row(id).Status); });
        return ended ? row(id).Status : "<still running: " + row(id).Status + ">";
    }
};

TEST_F(GroupSelectionTest, AFailedConnectionIsAskedAgainAndOnlyANoSuchGroupAnswerCountsAgainstTheServer) {
    const std::string group = "alt.binaries.test";
    struct Case {
        const char* what;
        Fault fault;
        int faults;        // GROUP commands of server 1 that fail so
        bool secondServer; // server 2 is there, with the post
        std::string status;
        int groupsOnFirst; // GROUP commands server 1 got
    };
    const int attempts = timing.attempts;
    const std::vector<Case> cases = {
        {"dropped, then answered", Fault::Drop, 2, false, "Complete", 3},
        {"reply cut off, then answered", Fault::CutReply, 3, false, "Complete", 4},
        {"unavailable for a moment", Fault::Unavailable, 1, false, "Complete", 2},
        {"dropped through every attempt: the next server", Fault::Drop, attempts, true, "Complete", attempts},
        {"unavailable through every attempt, no other server", Fault::Unavailable, attempts, false,
         "400 Service temporarily unavailable", attempts},
        {"dropped through every attempt, no other server", Fault::Drop, attempts, false,
         StatusText(QueueState::MissingGroup), attempts},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configureServer(0, 1);
        configureServer(1, c.secondServer ? 1 : 0);
        const std::string id = std::to_string(++n);
        auto file = postFile("g" + id, 3, group, {0, 1});
        servers[0]->resetCounters();
        servers[1]->resetCounters();
        servers[0]->failGroup(c.fault, c.faults);
        addNzbRow(id, group, file.ids);
        startManager();
        EXPECT_EQ(endStatus(id), c.status);
        stopManager();
        EXPECT_EQ(servers[0]->commandCount("GROUP"), c.groupsOnFirst);
        if (c.status == "Complete") {
            EXPECT_TRUE(arrivedWhole(group, file));
            EXPECT_EQ(row(id).Server, servers[c.secondServer ? 1 : 0]->host());
        }
        servers[0]->failGroup(Fault::Drop, 0);
    }
}

// A server that answers 411 is taken at its word at once, each time the group is asked for: the
// entry ends with the last server's answer, never retried without end.
TEST_F(GroupSelectionTest, NoSuchGroupOnEveryServerEndsWithTheLastAnswerAfterOneQuestionEach) {
    configureServer(0, 1);
    configureServer(1, 1);
    auto file = postFile("absent", 2, "alt.binaries.elsewhere", {0, 1});
    servers[0]->failGroup(Fault::Drop, 1); // a drop first: asked again, then told
    addNzbRow("1", "alt.binaries.nowhere", file.ids);
    startManager();
    EXPECT_EQ(endStatus("1"), "411 No such newsgroup");
    EXPECT_EQ(servers[0]->commandCount("GROUP"), 2);
    EXPECT_EQ(servers[1]->commandCount("GROUP"), 1);
    EXPECT_EQ(servers[0]->commandCount("BODY") + servers[1]->commandCount("BODY"), 0);
}

// The worker's connection to the second server waits through the pass on the first; when the
// server has dropped it meanwhile, it is opened again for the group selection.
TEST_F(GroupSelectionTest, AConnectionThatDroppedWhileWaitingForItsPassIsOpenedAgain) {
    configureServer(0, 1);
    configureServer(1, 1);
    const std::string group = "alt.binaries.test";
    auto file = postFile("w", 4, group, {0, 1});
    servers[0]->removeArticle(file.ids[3]);
    servers[0]->setReplyDelay(30ms);
    addNzbRow("1", group, file.ids);
    startManager();
    bool dropped = false;
    ASSERT_TRUE(runUntil([&] {
        if (!dropped && servers[0]->commandCount("BODY") > 0 && servers[1]->openConnectionCount() > 0) {
            servers[1]->dropAllConnections();
            dropped = true;
        }
        return manager->RunningWorkers() == 0 && !IsUnfinished(row("1").Status);
    }));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(row("1").Status, "Complete");
    EXPECT_EQ(row("1").Server, servers[1]->host());
    EXPECT_TRUE(arrivedWhole(group, file));
}

} // namespace
} // namespace tarvik::test

// News servers that cannot be used, or not for long: a wrong password, a server that accepts
// connections and never answers. Each costs the queue little, is not asked again and again, and
// says why.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

class NewsServerTroubleTest : public DownloadFixture {
protected:
    bool allEnded(const std::function<bool(const std::string& status)>& as) {
        if (manager->RunningWorkers() != 0)
            return false;
        for (const auto& each : queue.rows())
            if (!as(each.record.Status))
                return false;
        return true;
    }
};

// A wrong password is sent once per run of the manager, not once per entry or connection: a
// provider may lock the account after a few failed logins. The server asks for the login only at
// the first GROUP, as some do, so every entry would otherwise log in for itself.
TEST_F(NewsServerTroubleTest, AWrongPasswordIsSentOnce) {
    struct Case {
        bool secondServer;
        std::string endsAs; // the Status of every entry
    };
    for (const auto& c : std::vector<Case>{{true, "Complete"}, {false, "481 Authentication failed"}}) {
        SCOPED_TRACE(c.secondServer ? "the next server takes over" : "the server's reply stays");
        configureServer(0, 2);
        configureServer(1, c.secondServer ? 1 : 0);
        settings.Servers[0].Auth = true;
        settings.Servers[0].Username = "reader";
        settings.Servers[0].Password = "wrong";
        servers[0]->requireLogin("reader", "secret");
        servers[0]->readerModeWithoutLogin(true);
        queue.clear();
        for (int n = 1; n <= 10; ++n) {
            auto file = postFile("e" + std::to_string(n), 2, "alt.binaries.test", {0, 1});
            addNzbRow(std::to_string(n), "alt.binaries.test", file.ids);
        }
        startManager();
        EXPECT_TRUE(runUntil([&] { return allEnded([&](const std::string& s) { return s == c.endsAs; }); }))
            << row("10").Status;
        EXPECT_EQ(servers[0]->commandCount("AUTHINFO PASS"), 1);
        EXPECT_EQ(servers[0]->commandCount("BODY"), 0);
        stopManager();
        servers[0]->resetCounters();
    }
}

// A server that accepts connections and then never answers costs an entry a few time limits, not
// its tries for every article: after serverFailures connections in a row that could not be opened
// or got no answer, the next server takes over, and the person is told which server and why.
TEST_F(NewsServerTroubleTest, AServerThatNeverAnswersIsPassedOverForTheEntry) {
    struct Case {
        const char* name;
        std::function<void(NntpTestServer&)> silence;
    };
    int round = 0;
    for (const auto& c : std::vector<Case>{
             {"never greets", [](NntpTestServer& s) { s.setSilent(true); }},
             {"never sends a body", [](NntpTestServer& s) { s.setSilentOnBodies(true); }},
         }) {
        SCOPED_TRACE(c.name);
        configureServer(0, 2);
        configureServer(1, 1);
        timing.attempts = 6;
        nntpTimeouts.read = 300ms;
        queue.clear();
        serverTrouble.clear();
        auto file = postFile("silent" + std::to_string(++round), 20, "alt.binaries.test", {0, 1});
        startManager();
        ASSERT_TRUE(runUntil([&] { return lamp.green; }));
        c.silence(*servers[0]);
        servers[0]->dropAllConnections();
        servers[0]->resetCounters();
        addNzbRow("1", "alt.binaries.test", file.ids);
        EXPECT_TRUE(runUntil([&] { return allEnded([](const std::string& s) { return s == "Complete"; }); }))
            << row("1").Status;
        EXPECT_EQ(row("1").Server, servers[1]->host());
        EXPECT_LE(servers[0]->connectionCount(), 6) // two lanes, three failures in a row
            << "where every article would have cost its tries";
        std::string told = serverTrouble.empty() ? "" : serverTrouble.back();
        EXPECT_EQ(told.rfind("News server 1 (" + servers[0]->host() + ") passed over for entry 1: ", 0), 0u)
            << told;
        stopManager();
        servers[0]->setSilent(false);
        servers[0]->setSilentOnBodies(false);
    }
}

// A window left running over a network outage: with no server to take over, the entry is not
// failed (nothing said its articles are missing) and keeps what it fetched; it goes on once the
// server answers again.
TEST_F(NewsServerTroubleTest, AnEntryWaitsForItsOnlyServerToAnswerAgain) {
    configureServer(0, 2);
    timing.attempts = 6;
    nntpTimeouts.read = 300ms;
    waitForUnreachableServers = true;
    auto file = postFile("outage", 20, "alt.binaries.test", {0, 1});
    startManager();
    ASSERT_TRUE(runUntil([&] { return lamp.green; }));
    servers[0]->setSilent(true);
    servers[0]->dropAllConnections();
    addNzbRow("1", "alt.binaries.test", file.ids);
    std::set<std::string> seen;
    auto passedOverTwice = [&] {
        seen.insert(row("1").Status);
        return std::count_if(serverTrouble.begin(), serverTrouble.end(), [](const std::string& text) {
                   return text.find("passed over") != std::string::npos;
               }) >= 2;
    };
    ASSERT_TRUE(runUntil(passedOverTwice)) << row("1").Status;
    for (const auto& status : seen)
        EXPECT_TRUE(status == "Enqueued" || status == "Downloading") << "the entry ended as " << status;

    servers[0]->setSilent(false);
    EXPECT_TRUE(runUntil([&] { return allEnded([](const std::string& s) { return s == "Complete"; }); }))
        << row("1").Status;
    stopManager();
}

// Why a server could not be used is said, also when another server takes over.
TEST_F(NewsServerTroubleTest, EachServerThatCouldNotBeOpenedIsNamedWithItsReason) {
    configureServer(0, 2);
    configureServer(1, 1);
    configureServer(2, 1);
    servers[0]->setGreeting(502);
    settings.Servers[1].Auth = true;
    settings.Servers[1].Username = "reader";
    settings.Servers[1].Password = "wrong";
    servers[1]->requireLogin("reader", "secret");
    startManager();
    ASSERT_TRUE(runUntil([&] { return lamp.green && serverTrouble.size() >= 2; }));
    EXPECT_EQ(serverTrouble,
              (std::vector<std::string>{
                  "News server 1 (" + servers[0]->host() +
                      ") could not be used: Connection explicitly refused by NNTP server.",
                  "News server 2 (" + servers[1]->host() + ") refused the login: 481 Authentication failed",
              }));
}

} // namespace
} // namespace tarvik::test

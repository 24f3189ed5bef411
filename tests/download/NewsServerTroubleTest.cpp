// News servers that cannot be used, or not for long: a wrong password, a server that accepts
// connections and never answers. Each costs the queue little, is not asked again and again, and
// says why.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tarvik::test

#include "download/ServerPools.h"
#include "nntp/NntpClient.h"
#include "support/NntpTestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tarvik {
namespace {

using test::NntpTestServer;

struct Pools {
    std::array<NntpTestServer, 3> servers;
    Settings settings;
    ServerPools pools;
    std::vector<LampStep> lamp;

    explicit Pools(std::array<int, 3> connections, NntpTimeouts timeouts = {}) : pools(timeouts) {
        for (std::size_t n = 0; n < 3; ++n) {
            settings.Servers[n].Hostname = connections[n] > 0 ? servers[n].host() : "";
            settings.Servers[n].Port = servers[n].port();
            settings.Servers[n].Connect = connections[n];
        }
    }
    bool build() {
        return pools.Build(
            settings, [] { return false; }, [&](LampStep step) { lamp.push_back(step); });
    }
};

TEST(ServerPools, ThreadLimitFollowsTheSmallestNonEmptyPool) {
    struct Case {
        std::array<int, 3> connections;
        int limit;
        std::array<std::size_t, 3> sizes;
    };
    for (const auto& c : std::vector<Case>{{{4, 0, 0}, 4, {4, 0, 0}},
                                           {{0, 3, 0}, 3, {0, 3, 0}},
                                           {{8, 2, 5}, 2, {8, 2, 5}},
                                           {{12, 12, 12}, 10, {12, 12, 12}}}) {
        Pools p(c.connections);
        ASSERT_TRUE(p.build());
        EXPECT_EQ(p.pools.ThreadLimit(), c.limit);
        for (std::size_t n = 0; n < 3; ++n)
            EXPECT_EQ(p.pools.PoolSize(n), c.sizes[n]);
        EXPECT_EQ(p.lamp.back(), LampStep::Green);
    }
}

// The connections after a server's first open together; those a server refuses beyond its limit are
// left out and the others stay.
TEST(ServerPools, AServerThatTakesFewerConnectionsKeepsThoseItTook) {
    Pools p({8, 0, 0});
    p.servers[0].setMaxConnections(4); // those beyond get greeting 502
    ASSERT_TRUE(p.build());
    EXPECT_EQ(p.pools.PoolSize(0), 4u);
    EXPECT_EQ(p.pools.ThreadLimit(), 4);
    EXPECT_EQ(std::count(p.lamp.begin(), p.lamp.end(), LampStep::Toggle), 4) << "one blink per connection";
}

// A server that refuses the first connection, or the login on it, is not asked again for the others
// at once: a provider may lock an account after a burst of failed logins.
TEST(ServerPools, AServerThatRefusesTheFirstConnectionIsAskedOnce) {
    Pools refused({8, 2, 0});
    refused.servers[0].setGreeting(502);
    ASSERT_TRUE(refused.build());
    EXPECT_EQ(refused.servers[0].connectionCount(), 1);
    EXPECT_EQ(refused.pools.PoolSize(0), 0u);
    EXPECT_EQ(refused.pools.PoolSize(1), 2u) << "the next server is not affected";

    Pools login({8, 0, 0});
    login.servers[0].requireLogin("reader", "secret");
    login.settings.Servers[0].Auth = true;
    login.settings.Servers[0].Username = "reader";
    login.settings.Servers[0].Password = "wrong";
    EXPECT_FALSE(login.build());
    EXPECT_EQ(login.servers[0].connectionCount(), 1);
    EXPECT_EQ(login.servers[0].commandCount("AUTHINFO"), 2) << "one user name, one password";
}

TEST(ServerPools, NoServerMeansNoPoolAndARedLamp) {
    Pools p({0, 0, 0});
    EXPECT_FALSE(p.build());
    EXPECT_EQ(p.lamp, std::vector<LampStep>{LampStep::On});

    Pools refused({2, 0, 0});
    refused.servers[0].setGreeting(502);
    EXPECT_FALSE(refused.build());
}

TEST(ServerPools, EachWorkerGetsOneFreeSlotPerServerAndGivesBackExactlyIts) {
    Pools p({2, 1, 0});
    ASSERT_TRUE(p.build());
    auto first = p.pools.AcquireConnections("1", [] { return false; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].Host, p.servers[0].host());

    // Server 2 has no free slot left: the second worker gets only server 1's second slot.
    auto second = p.pools.AcquireConnections("1", [] { return false; });
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_NE((*second)[0].Client, (*first)[0].Client);
    EXPECT_FALSE(p.pools.AcquireConnections("2", [] { return false; })) << "every slot is busy";

    // The first worker of the same entry ends: its slots, not the second worker's, come free.
    p.pools.Release({(*first)[0].Client.get(), (*first)[1].Client.get()});
    auto third = p.pools.AcquireConnections("3", [] { return false; });
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)[0].Client, (*first)[0].Client);
    EXPECT_EQ((*third)[1].Client, (*first)[1].Client);
}

// Off the UI thread: by the manager's keep-alive while the slot is free, or else by the worker it
// is handed to.
TEST(ServerPools, ADroppedFreeConnectionIsOpenedAgainByTheManagersKeepAlive) {
    Pools p({1, 0, 0});
    ASSERT_TRUE(p.build());
    p.servers[0].addGroup("alt.test");
    p.servers[0].dropAllConnections();
    p.pools.KeepIdleConnectionsAlive([] { return false; }); // the manager's thread
    auto connections = p.pools.AcquireConnections("1", [] { return false; });
    ASSERT_TRUE(connections);
    EXPECT_NO_THROW((*connections)[0].Client->selectGroup("alt.test"));
    EXPECT_EQ(p.servers[0].connectionCount(), 2);
}

// The hand-out runs on the UI thread, which must not wait for the network: a dropped slot whose
// server accepts and never greets is handed out at once, as it is; its worker opens it again on
// its own thread.
TEST(ServerPools, HandingOutWaitsForNoServer) {
    Pools p({1, 0, 0}, NntpTimeouts{std::chrono::seconds(15), std::chrono::seconds(20)});
    ASSERT_TRUE(p.build());
    p.servers[0].setSilent(true);
    p.servers[0].dropAllConnections();
    auto started = std::chrono::steady_clock::now();
    auto connections = p.pools.AcquireConnections("1", [] { return false; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "where the server's greeting is waited for 20 s";
    ASSERT_TRUE(connections);
    EXPECT_EQ(p.servers[0].connectionCount(), 1) << "the hand-out did not try to open it";
}

// The pools take no lock: the manager's thread builds them and keeps them alive, the UI thread hands
// their slots out and takes them back. Checked builds catch a call from any other thread.
TEST(ServerPools, ACallFromTheWrongThreadEndsTheProgram) {
    if (!kThreadChecks)
        GTEST_SKIP() << "this build does not check threads";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Pools p({2, 0, 0});
    std::thread([&] { ASSERT_TRUE(p.build()); }).join(); // the manager's thread
    auto held = p.pools.AcquireConnections("1", [] { return false; });
    ASSERT_TRUE(held);
    EXPECT_DEATH(p.pools.KeepIdleConnectionsAlive([] { return false; }), "KeepIdleConnectionsAlive");
    EXPECT_DEATH(p.pools.ReleaseServerPools(), "ReleaseServerPools");
    EXPECT_DEATH(std::thread([&] { p.pools.AcquireConnections("2", [] { return false; }); }).join(),
                 "AcquireConnections");
    EXPECT_DEATH(std::thread([&] { p.pools.Release({(*held)[0].Client.get()}); }).join(), "Release");
    // Each on its own thread, as the manager does it.
    p.pools.Release({(*held)[0].Client.get()});
    std::thread([&] {
        p.pools.KeepIdleConnectionsAlive([] { return false; });
        p.pools.ReleaseServerPools();
    }).join();
}

} // namespace
} // namespace tarvik

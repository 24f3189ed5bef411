// The test of how many connections a news server accepts, against the NNTP test server on loopback
// (and the local INN when it runs).
#include "search/Authenticate.h"

#include "support/LocalInn.h"
#include "support/Loopback.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarvik {
namespace {

using test::NntpTestServer;

ServerSettings ServerAt(const std::string& host, int port) {
    ServerSettings server;
    server.Hostname = host;
    server.Port = port;
    return server;
}

// The server closes a connection after its QUIT on its own thread; wait for that a bounded time.
bool AllClosed(const NntpTestServer& server) {
    for (int i = 0; i < 200 && server.openConnectionCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.openConnectionCount() == 0;
}

TEST(TestConnections, StopsAtTheFirstRefusalWithItsReplyAndClosesTheRestWithQuit) {
    NntpTestServer server;
    server.setMaxConnections(4);
    auto result = TAuthenticate::TestConnections(ServerAt(server.host(), server.port()), 8);
    EXPECT_EQ(result.Successful, 4);
    EXPECT_EQ(result.FailureReply, "502 Too many connections");
    EXPECT_EQ(server.connectionCount(), 5); // nothing after the first refusal
    EXPECT_EQ(server.commandCount("QUIT"), 4);
    EXPECT_TRUE(AllClosed(server));
}

TEST(TestConnections, OpensAsManyAsAskedUpToEight) {
    NntpTestServer server;
    const struct { int asked, opened; } cases[] = {{1, 1}, {3, 3}, {8, 8}, {20, 8}, {0, 0}, {-1, 0}};
    for (const auto& c : cases) {
        server.resetCounters();
        auto result = TAuthenticate::TestConnections(ServerAt(server.host(), server.port()), c.asked);
        EXPECT_EQ(result.Successful, c.opened) << c.asked;
        EXPECT_FALSE(result.FailureReply) << c.asked;
        EXPECT_EQ(server.connectionCount(), c.opened) << c.asked;
        EXPECT_EQ(server.commandCount("MODE"), c.opened) << c.asked;
        EXPECT_EQ(server.commandCount("QUIT"), c.opened) << c.asked;
        EXPECT_TRUE(AllClosed(server)) << c.asked;
    }
}

TEST(TestConnections, AnEmptyHostOpensNothing) {
    auto result = TAuthenticate::TestConnections(ServerAt("", 119), 8);
    EXPECT_EQ(result.Successful, 0);
    EXPECT_FALSE(result.FailureReply);
}

TEST(TestConnections, WithAuthenticationOnEveryConnectionLogsIn) {
    NntpTestServer asking;
    asking.requireLogin("reader", "right");
    NntpTestServer notAsking; // takes no login at all, so it refuses every account
    const struct {
        NntpTestServer* server;
        bool auth;
        std::string password;
        int opened;
        std::optional<std::string> reply;
    } cases[] = {
        {&asking, true, "right", 3, std::nullopt},
        {&asking, true, "wrong", 0, "481 Authentication failed"},
        // Without authentication any reply to reader mode is taken: the opening itself succeeds.
        {&asking, false, "", 3, std::nullopt},
        // A server that has not asked yet is asked all the same, so that a refused account shows.
        {&notAsking, true, "right", 0, "481 Authentication failed"},
        {&notAsking, false, "", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string what = (c.server == &asking ? "asking/" : "not asking/") + c.password;
        c.server->resetCounters();
        ServerSettings settings = ServerAt(c.server->host(), c.server->port());
        settings.Auth = c.auth;
        settings.Username = "reader";
        settings.Password = c.password;
        auto result = TAuthenticate::TestConnections(settings, 3);
        EXPECT_EQ(result.Successful, c.opened) << what;
        EXPECT_EQ(result.FailureReply, c.reply) << what;
        EXPECT_EQ(c.server->commandCount("AUTHINFO"), c.auth ? 2 * std::max(c.opened, 1) : 0) << what;
        EXPECT_TRUE(AllClosed(*c.server)) << what;
    }
    // A login the server asked for is followed by reader mode again.
    asking.resetCounters();
    ServerSettings settings = ServerAt(asking.host(), asking.port());
    settings.Auth = true;
    settings.Username = "reader";
    settings.Password = "right";
    EXPECT_EQ(TAuthenticate::TestConnections(settings, 1).Successful, 1);
    EXPECT_EQ(asking.commands(), (std::vector<std::string>{"MODE READER", "AUTHINFO USER reader",
                                                           "AUTHINFO PASS right", "MODE READER", "Quit"}));
}

TEST(TestConnections, AServerThatIsNotThereGivesTheReasonInPlaceOfAReply) {
    auto result = TAuthenticate::TestConnections(ServerAt("127.0.0.1", test::ClosedLoopbackPort()), 4);
    EXPECT_EQ(result.Successful, 0);
    ASSERT_TRUE(result.FailureReply);
    EXPECT_NE(result.FailureReply->find("Cannot connect"), std::string::npos) << *result.FailureReply;
}

TEST(TestConnections, TlsTrustsTheGivenAuthorityOnly) {
    test::TempDir folder;
    auto trusted = test::MakeTlsTestFiles(folder / "trusted");
    auto stranger = test::MakeTlsTestFiles(folder / "stranger");
    NntpTestServer server(trusted);
    ServerSettings settings = ServerAt(server.host(), server.port());
    settings.SSL = true;

    settings.CAFile = trusted.caFile.string();
    auto result = TAuthenticate::TestConnections(settings, 3);
    EXPECT_EQ(result.Successful, 3);
    EXPECT_FALSE(result.FailureReply);
    EXPECT_EQ(server.commandCount("QUIT"), 3);

    settings.CAFile = stranger.caFile.string();
    result = TAuthenticate::TestConnections(settings, 3);
    EXPECT_EQ(result.Successful, 0);
    ASSERT_TRUE(result.FailureReply);
    EXPECT_NE(result.FailureReply->find("certificate"), std::string::npos) << *result.FailureReply;
}

// The real news server: its anonymous reader and the reader that asks for a login.
TEST(TestConnectionsLocalInn, CountsTheConnectionsOfBothReaders) {
    TARVIK_REQUIRE_LOCAL_INN();
    ServerSettings plain = ServerAt("127.0.0.1", test::InnReaderPort);
    auto result = TAuthenticate::TestConnections(plain, 8);
    EXPECT_EQ(result.Successful, 8);
    EXPECT_FALSE(result.FailureReply) << *result.FailureReply;

    ServerSettings authenticated = ServerAt("127.0.0.1", test::InnAuthReaderPort);
    authenticated.Auth = true;
    authenticated.Username = test::InnUser;
    authenticated.Password = test::InnPassword;
    result = TAuthenticate::TestConnections(authenticated, 5);
    EXPECT_EQ(result.Successful, 5);
    EXPECT_FALSE(result.FailureReply) << *result.FailureReply;

    // The reader asks for the login only at the first group, so the test logs in by itself.
    authenticated.Password = test::InnPassword + "-wrong";
    result = TAuthenticate::TestConnections(authenticated, 5);
    EXPECT_EQ(result.Successful, 0);
    ASSERT_TRUE(result.FailureReply);
    EXPECT_EQ(result.FailureReply->substr(0, 3), "481") << *result.FailureReply;
}

} // namespace
} // namespace tarvik

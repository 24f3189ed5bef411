#include "nntp/NntpClient.h"

#include "core/util/FileIo.h"
#include "nntp/NntpErrors.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using test::NntpTestServer;

// Counts what arrives, for a test that watches a body from another thread.
class CountingSink final : public BodySink {
public:
    void write(std::string_view bytes) override { received += bytes.size(); }
    std::atomic<std::size_t> received{0};
};

// A yEnc-like body: lines of bytes other than NUL, CR and LF, some starting with "." or "..".
std::string BinaryBody(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(1, 255);
    std::string body;
    body.reserve(size + size / 64);
    while (body.size() < size) {
        std::size_t lineStart = body.size();
        for (int i = 0; i < 128; ++i) {
            char c = static_cast<char>(byte(random));
            if (c != '\r' && c != '\n')
                body.push_back(c);
        }
        if (random() % 16 == 0)
            body[lineStart] = '.';
        body.append("\r\n");
    }
    return body;
}

class NntpClientTest : public ::testing::Test {
protected:
    NntpServer serverSettings(std::string username = {}, std::string password = {}) const {
        NntpServer settings;
        settings.host = server.host();
        settings.port = server.port();
        settings.username = std::move(username);
        settings.password = std::move(password);
        return settings;
    }

    NntpTestServer server;
};

TEST_F(NntpClientTest, ConnectSendsReaderMode) {
    NntpClient client(serverSettings());
    EXPECT_FALSE(client.lastReply());
    client.connect();
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(server.commands(), std::vector<std::string>{"MODE READER"});
    EXPECT_EQ(client.lastReplyText(), "200 Reader mode, posting permitted");
}

TEST_F(NntpClientTest, GreetingCodes) {
    struct Case {
        int greeting;
        bool accepted;
        std::string error;     // what the failure says
        std::string lastReply; // the status text after connecting
    };
    const Case cases[] = {
        {200, true, "", "200 Reader mode, posting permitted"},
        {201, true, "", "200 Reader mode, posting permitted"},
        {502, false, "Connection explicitly refused by NNTP server.", "502 Access denied"},
        {400, false, "400 Service temporarily unavailable", "400 Service temporarily unavailable"},
    };
    for (const auto& c : cases) {
        server.setGreeting(c.greeting);
        NntpClient client(serverSettings());
        if (c.accepted) {
            EXPECT_NO_THROW(client.connect()) << c.greeting;
        } else {
            try {
                client.connect();
                ADD_FAILURE() << "greeting " << c.greeting << " accepted";
            } catch (const NntpReplyError& error) {
                EXPECT_EQ(error.what(), c.error);
                EXPECT_EQ(error.code(), c.greeting);
            }
        }
        EXPECT_EQ(client.connected(), c.accepted) << c.greeting;
        EXPECT_EQ(client.lastReplyText(), c.lastReply) << c.greeting;
    }
}

TEST_F(NntpClientTest, ConnectionsBeyondTheServersLimitAreRefused) {
    server.setMaxConnections(2);
    NntpClient first(serverSettings()), second(serverSettings()), third(serverSettings());
    first.connect();
    second.connect();
    EXPECT_THROW(third.connect(), NntpReplyError);
    EXPECT_EQ(third.lastReplyText(), "502 Too many connections");
    first.quit();
    for (int wait = 0; wait < 500 && server.openConnectionCount() > 1; ++wait)
        std::this_thread::sleep_for(10ms);
    EXPECT_NO_THROW(third.connect());
}

TEST_F(NntpClientTest, LogsInWhenAskedAndRepeatsTheCommand) {
    server.requireLogin("reader", "s3cret");
    server.addArticle("alt.test", "a1@test", "hello\r\n");
    NntpClient client(serverSettings("reader", "s3cret"));
    client.connect();
    client.selectGroup("alt.test");
    StringBodySink sink;
    ASSERT_TRUE(client.fetchBody("a1@test", sink));
    EXPECT_EQ(sink.body(), "hello\r\n");
    std::vector<std::string> expected = {"MODE READER", "AUTHINFO USER reader", "AUTHINFO PASS s3cret",
                                         "MODE READER", "Group alt.test",       "BODY <a1@test>"};
    EXPECT_EQ(server.commands(), expected);
}

TEST_F(NntpClientTest, ServerThatForgetsTheLoginCostsALoginPerCommand) {
    server.requireLogin("reader", "s3cret", true);
    server.addArticle("alt.test", "a1@test", "hello\r\n");
    NntpClient client(serverSettings("reader", "s3cret"));
    client.connect();
    client.selectGroup("alt.test");
    StringBodySink sink;
    EXPECT_TRUE(client.fetchBody("a1@test", sink));
    EXPECT_EQ(server.commandCount("AUTHINFO"), 6); // USER and PASS for each of three commands
    EXPECT_EQ(server.commandCount("BODY"), 2);
}

TEST_F(NntpClientTest, WrongPasswordFailsWithTheServersReply) {
    server.requireLogin("reader", "s3cret");
    NntpClient client(serverSettings("reader", "wrong"));
    try {
        client.connect();
        FAIL() << "wrong password accepted";
    } catch (const NntpReplyError& error) {
        EXPECT_EQ(error.code(), 481);
    }
    EXPECT_EQ(client.lastReplyText(), "481 Authentication failed");
    EXPECT_FALSE(client.connected());
}

TEST_F(NntpClientTest, WithoutCredentialsTheLoginRequestStands) {
    server.requireLogin("reader", "s3cret");
    server.addGroup("alt.test");
    NntpClient client(serverSettings());
    client.connect(); // reader mode accepts any reply
    EXPECT_THROW(client.selectGroup("alt.test"), NntpReplyError);
    EXPECT_EQ(client.lastReplyText(), "480 Authentication required");
    EXPECT_EQ(server.commandCount("AUTHINFO"), 0);
}

TEST_F(NntpClientTest, MissingGroupFailsAndTheConnectionGoesOn) {
    server.addGroup("alt.present");
    NntpClient client(serverSettings());
    client.connect();
    try {
        client.selectGroup("alt.absent");
        FAIL() << "missing group selected";
    } catch (const NntpReplyError& error) {
        EXPECT_EQ(error.code(), 411);
        EXPECT_STREQ(error.what(), "411 No such newsgroup");
    }
    EXPECT_EQ(client.lastReplyText(), "411 No such newsgroup");
    EXPECT_NO_THROW(client.selectGroup("alt.present"));
    EXPECT_EQ(client.lastReplyText(), "211 0 1 0 alt.present");
}

TEST_F(NntpClientTest, MissingArticleIsNotFetchedAndLeavesTheSinkAlone) {
    server.addArticle("alt.test", "present@test", "x\r\n");
    NntpClient client(serverSettings());
    client.connect();
    client.selectGroup("alt.test");
    StringBodySink sink;
    sink.body() = "untouched";
    EXPECT_FALSE(client.fetchBody("absent@test", sink));
    EXPECT_EQ(sink.body(), "untouched");
    EXPECT_EQ(client.lastReplyText(), "430 No such article");
    EXPECT_TRUE(client.fetchBody("present@test", sink));
    EXPECT_EQ(sink.body(), "x\r\n");
}

// Bodies one after another on one connection: stuffing, line ends and bytes survive, and no byte
// of one answer is taken for the next.
TEST_F(NntpClientTest, BodiesArriveAsPosted) {
    struct Case {
        const char* name;
        std::string posted;
        std::string expected;
    };
    std::string everyByte;
    for (int value = 1; value < 256; ++value) {
        if (value != '\r' && value != '\n')
            everyByte.push_back(static_cast<char>(value));
    }
    const Case cases[] = {
        {"Lines", "line one\r\nline two\r\n", "line one\r\nline two\r\n"},
        {"LeadingDots", ".\r\n..\r\n.x\r\n..y\r\n", ".\r\n..\r\n.x\r\n..y\r\n"},
        {"LooksLikeTheEnd", "a\r\n.\r\n\r\n.\r\nb\r\n", "a\r\n.\r\n\r\n.\r\nb\r\n"},
        {"EmptyLines", "\r\n\r\n", "\r\n\r\n"},
        {"Empty", "", ""},
        {"NoFinalLineEnd", "tail", "tail\r\n"},
        {"EveryByte", "=ybegin line=128\r\n" + everyByte + "\r\n." + everyByte + "\r\n",
         "=ybegin line=128\r\n" + everyByte + "\r\n." + everyByte + "\r\n"},
        {"LoneCrAndLf", "a\rb\nc\r\n", "a\rb\nc\r\n"},
    };
    for (const auto& c : cases)
        server.addArticle("alt.test", std::string(c.name) + "@test", c.posted);

    NntpClient client(serverSettings());
    client.connect();
    client.selectGroup("alt.test");
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            StringBodySink sink;
            ASSERT_TRUE(client.fetchBody(std::string(c.name) + "@test", sink)) << c.name;
            EXPECT_EQ(sink.body(), c.expected) << c.name;
        }
    }
}

TEST_F(NntpClientTest, LargeBodyGoesIntoAFileByteForByte) {
    std::string body = BinaryBody(5 * 1024 * 1024, 7);
    server.addArticle("alt.binaries.test", "big@test", body);
    test::TempDir folder;
    NntpClient client(serverSettings());
    client.connect();
    client.selectGroup("alt.binaries.test");
    FileBodySink sink(folder / "big@test.tmp");
    ASSERT_TRUE(client.fetchBody("big@test", sink));
    EXPECT_EQ(sink.size(), body.size());
    EXPECT_TRUE(test::ReadFileOrEmpty(folder / "big@test.tmp") == body);
    EXPECT_NO_THROW(client.keepAlive()); // the connection is in step after the body
}

TEST_F(NntpClientTest, ConnectionDroppedInABodyFails) {
    std::string body = BinaryBody(200 * 1024, 3);
    server.addArticle("alt.test", "cut@test", body);
    server.dropInBody("cut@test", 100 * 1024);
    NntpClient client(serverSettings());
    client.connect();
    client.selectGroup("alt.test");
    CountingSink sink;
    EXPECT_THROW(client.fetchBody("cut@test", sink), NntpConnectionError);
    EXPECT_LE(sink.received, 100u * 1024);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.lastReplyText(), ""); // the Status falls back to the system's own text

    server.clearDropInBody();
    client.connect();
    StringBodySink whole;
    EXPECT_TRUE(client.fetchBody("cut@test", whole));
    EXPECT_TRUE(whole.body() == body);
}

TEST_F(NntpClientTest, SilentServerRunsIntoTheReadLimit) {
    server.addArticle("alt.test", "slow@test", BinaryBody(64 * 1024, 5));
    server.setBodyPace(1024, 10s);
    NntpTimeouts timeouts;
    timeouts.read = 300ms;
    NntpClient client(serverSettings(), timeouts);
    client.connect();
    StringBodySink sink;
    try {
        client.fetchBody("slow@test", sink);
        FAIL() << "no time-out";
    } catch (const NntpConnectionError& error) {
        EXPECT_NE(std::string(error.what()).find("No answer from the server"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(client.connected());

    server.setBodyPace(0, 0ms);
    server.setReplyDelay(10s);
    EXPECT_THROW(client.connect(), NntpConnectionError); // the greeting does not come in time
}

TEST_F(NntpClientTest, AbortFromAnotherThreadEndsASlowBody) {
    std::string body = BinaryBody(1024 * 1024, 9);
    server.addArticle("alt.test", "slow@test", body);
    server.setBodyPace(4096, 50ms); // about 13 s for the whole body
    NntpClient client(serverSettings());
    client.connect();

    CountingSink sink;
    std::atomic<bool> aborted{false};
    std::thread fetcher([&] {
        try {
            client.fetchBody("slow@test", sink);
        } catch (const NntpAborted&) {
            aborted = true;
        }
    });
    for (int wait = 0; wait < 500 && sink.received == 0; ++wait)
        std::this_thread::sleep_for(10ms);
    client.abort();
    fetcher.join();
    EXPECT_TRUE(aborted);
    EXPECT_GT(sink.received, 0u);
    EXPECT_LT(sink.received, body.size());
    EXPECT_FALSE(client.connected());

    // Until the request is withdrawn, nothing else starts either.
    EXPECT_THROW(client.connect(), NntpAborted);
    client.clearAbort();
    server.setBodyPace(0, 0ms);
    client.connect();
    StringBodySink whole;
    EXPECT_TRUE(client.fetchBody("slow@test", whole));
    EXPECT_TRUE(whole.body() == body);
}

TEST_F(NntpClientTest, DroppedConnectionIsSeenAndReopened) {
    server.addGroup("alt.test");
    NntpClient client(serverSettings());
    client.connect();
    server.dropAllConnections();
    for (int wait = 0; wait < 500 && client.connected(); ++wait)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.keepAlive(), NntpConnectionError);
    client.connect();
    EXPECT_NO_THROW(client.selectGroup("alt.test"));
    EXPECT_EQ(server.connectionCount(), 2);
}

TEST_F(NntpClientTest, KeepAliveReadsTheHelpTextAway) {
    server.addGroup("alt.test");
    NntpClient client(serverSettings());
    client.connect();
    client.keepAlive();
    client.keepAlive();
    EXPECT_EQ(client.lastReplyText(), "100 Help text follows");
    client.selectGroup("alt.test");
    EXPECT_EQ(client.lastReplyText(), "211 0 1 0 alt.test");
}

// A reply other than 100 has no help text after it; waiting for one would stall.
TEST_F(NntpClientTest, KeepAliveAcceptsAReplyWithoutText) {
    server.requireLogin("reader", "s3cret");
    NntpTimeouts timeouts;
    timeouts.read = 2s;
    NntpClient client(serverSettings(), timeouts);
    client.connect();
    EXPECT_NO_THROW(client.keepAlive());
    EXPECT_EQ(client.lastReplyText(), "480 Authentication required");
    EXPECT_TRUE(client.connected());
}

TEST_F(NntpClientTest, QuitSaysGoodbye) {
    NntpClient client(serverSettings());
    client.connect();
    client.quit();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server.commands().back(), "Quit");
    EXPECT_NO_THROW(client.quit()); // on a closed connection: nothing to do
}

TEST_F(NntpClientTest, ArgumentsWithLineBreaksAreNotSent) {
    server.addGroup("alt.test");
    NntpClient client(serverSettings());
    client.connect();
    StringBodySink sink;
    EXPECT_THROW(client.fetchBody("x@y>\r\nQUIT", sink), NntpError);
    EXPECT_THROW(client.selectGroup(std::string("alt.test\0QUIT", 13)), NntpError);
    EXPECT_THROW(client.selectGroup("alt.test\nQUIT"), NntpError);
    EXPECT_EQ(server.commands(), std::vector<std::string>{"MODE READER"});
    EXPECT_NO_THROW(client.selectGroup("alt.test"));
}

// The last reply becomes an entry's Status: a refused argument must not leave the answer to an
// earlier, unrelated command standing as if it were the reason.
TEST_F(NntpClientTest, ARefusedArgumentLeavesNoEarlierReplyBehind) {
    server.addArticle("alt.test", "a@test", "body\r\n");
    const std::string withNul("x\0y@test", 8);
    struct Case {
        const char* name;
        std::function<void(NntpClient&)> refused;
    };
    for (const auto& c : std::vector<Case>{
             {"BODY with CR LF",
              [](NntpClient& client) {
                  StringBodySink sink;
                  client.fetchBody("x@y>\r\nQUIT", sink);
              }},
             {"BODY with NUL",
              [&](NntpClient& client) {
                  StringBodySink sink;
                  client.fetchBody(withNul, sink);
              }},
             {"GROUP with LF", [](NntpClient& client) { client.selectGroup("alt.test\nQUIT"); }},
             {"command with CR", [](NntpClient& client) { client.sendCommand("HELP\rQUIT"); }},
         }) {
        NntpClient client(serverSettings());
        client.connect();
        client.selectGroup("alt.test");
        StringBodySink sink;
        ASSERT_TRUE(client.fetchBody("a@test", sink));
        ASSERT_EQ(client.lastReplyText().substr(0, 3), "222") << c.name;
        EXPECT_THROW(c.refused(client), NntpError) << c.name;
        EXPECT_FALSE(client.lastReply()) << c.name;
        EXPECT_EQ(client.lastReplyText(), "") << c.name;
    }
}

TEST_F(NntpClientTest, FailingSinkClosesTheConnection) {
    server.addArticle("alt.test", "a@test", BinaryBody(64 * 1024, 1));
    test::TempDir folder;
    NntpClient client(serverSettings());
    client.connect();
    FileBodySink sink(folder / "missing-folder" / "a.tmp");
    EXPECT_THROW(client.fetchBody("a@test", sink), FileError);
    EXPECT_FALSE(client.connected());
}

TEST_F(NntpClientTest, HostNamesAreResolved) {
    NntpServer settings = serverSettings();
    settings.host = "localhost"; // may offer ::1 first, where nothing listens
    NntpClient client(settings);
    EXPECT_NO_THROW(client.connect());
}

TEST(NntpClientConnect, RefusedConnectionSaysWhere) {
    // A port that was free a moment ago.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);

    NntpServer settings;
    settings.host = "127.0.0.1";
    settings.port = ntohs(address.sin_port);
    NntpClient client(settings);
    try {
        client.connect();
        FAIL() << "connected to nothing";
    } catch (const NntpConnectionError& error) {
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(settings.port)),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.lastReplyText(), "");
}

TEST(NntpClientConnect, ServerSettingsGiveCredentialsOnlyWithAuth) {
    ServerSettings configured;
    configured.Hostname = "news.example";
    configured.Port = 563;
    configured.SSL = true;
    configured.CAFile = "/etc/ca.pem";
    configured.Username = "user";
    configured.Password = "pass";
    NntpServer server = NntpServerFor(configured);
    EXPECT_EQ(server.host, "news.example");
    EXPECT_EQ(server.port, 563);
    EXPECT_TRUE(server.tls);
    EXPECT_EQ(server.caFile, "/etc/ca.pem");
    EXPECT_EQ(server.username, "");
    configured.Auth = true;
    EXPECT_EQ(NntpServerFor(configured).username, "user");
    EXPECT_EQ(NntpServerFor(configured).password, "pass");
}

} // namespace
} // namespace tarvik

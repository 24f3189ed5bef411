// Several body requests on one connection before the first answer: the answers come in order, a
// missing article does not disturb the ones behind it, and a connection that breaks or a server
// that wants a login in the middle leave the client in a known state.
#include "nntp/NntpClient.h"

#include "nntp/NntpErrors.h"
#include "support/NntpTestServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

using test::NntpTestServer;

class NntpPipelineTest : public ::testing::Test {
protected:
    NntpPipelineTest() {
        for (const auto& [id, body] : articles)
            server.addArticle("alt.test", id, body);
    }
    NntpServer settings(std::string user = {}, std::string password = {}) const {
        NntpServer result;
        result.host = server.host();
        result.port = server.port();
        result.username = std::move(user);
        result.password = std::move(password);
        return result;
    }

    const std::vector<std::pair<std::string, std::string>> articles = {
        {"a@test", "first\r\n"},
        {"b@test", ".\r\n..dots\r\n.\r\n"},
        {"c@test", "=ybegin line=128\r\n\x01\xff\r\n"},
        {"d@test", std::string(300000, 'x') + "\r\n"},
        {"e@test", "last\r\n"},
    };
    NntpTestServer server;
};

TEST_F(NntpPipelineTest, AnswersArriveInOrderAndAMissingArticleDisturbsNoOther) {
    NntpClient client(settings());
    client.connect();
    client.selectGroup("alt.test");
    std::vector<std::string_view> ids = {"a@test", "b@test", "gone@test", "c@test", "d@test", "e@test"};
    client.requestBodies(ids);
    EXPECT_EQ(client.pendingBodies(), ids.size());
    std::size_t next = 0;
    for (auto id : ids) {
        StringBodySink sink;
        if (id == "gone@test") {
            EXPECT_FALSE(client.receiveBody(sink));
            EXPECT_EQ(client.lastReplyText(), "430 No such article");
            continue;
        }
        ASSERT_TRUE(client.receiveBody(sink)) << id;
        EXPECT_TRUE(sink.body() == articles[next].second) << id;
        EXPECT_EQ(client.lastReplyText(), "222 0 <" + std::string(id) + ">");
        ++next;
    }
    EXPECT_EQ(client.pendingBodies(), 0u);
    EXPECT_GE(server.peakBodiesDue(), 2) << "the requests went out before the answers";
    EXPECT_NO_THROW(client.keepAlive()) << "the connection is in step after the last answer";
}

TEST_F(NntpPipelineTest, NoOtherExchangeWhileAnswersAreDue) {
    NntpClient client(settings());
    client.connect();
    client.requestBodies({"a@test", "b@test"});
    EXPECT_THROW(client.keepAlive(), NntpError);
    StringBodySink sink;
    EXPECT_TRUE(client.receiveBody(sink));
    EXPECT_TRUE(client.receiveBody(sink));
    EXPECT_THROW(client.receiveBody(sink), NntpError) << "no answer is due";
    EXPECT_NO_THROW(client.keepAlive());
}

TEST_F(NntpPipelineTest, AnIdThatCannotBeSentSendsNothing) {
    NntpClient client(settings());
    client.connect();
    EXPECT_THROW(client.requestBodies({"a@test", "x@y>\r\nQUIT"}), NntpError);
    EXPECT_EQ(client.pendingBodies(), 0u);
    EXPECT_EQ(server.commandCount("BODY"), 0);
    EXPECT_EQ(server.commandCount("QUIT"), 0);
}

TEST_F(NntpPipelineTest, AConnectionThatBreaksLeavesNoAnswerDue) {
    server.dropInBody("d@test", 1000);
    NntpClient client(settings());
    client.connect();
    client.requestBodies({"a@test", "d@test", "e@test"});
    StringBodySink sink;
    EXPECT_TRUE(client.receiveBody(sink));
    EXPECT_THROW(client.receiveBody(sink), NntpConnectionError);
    EXPECT_EQ(client.pendingBodies(), 0u) << "the answers still due went with the connection";
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.lastReplyText(), "");

    server.clearDropInBody();
    client.connect();
    client.requestBodies({"d@test", "e@test"});
    EXPECT_TRUE(client.receiveBody(sink));
    EXPECT_TRUE(sink.body() == articles[3].second);
    EXPECT_TRUE(client.receiveBody(sink));
    EXPECT_EQ(sink.body(), "last\r\n");
}

// With answers behind it, a body is read in batches rather than packet by packet. One that trickles
// in, each piece far smaller than a batch and the pauses between pieces longer than the batch wait,
// is still taken piece by piece: none waits for a batch to fill, which would outlast the read limit.
TEST_F(NntpPipelineTest, ABodyThatTricklesInIsTakenWithoutWaitingForAFullBatch) {
    const std::string slow = std::string(4000, 's') + "\r\n";
    server.addArticle("alt.test", "slow@test", slow);
    server.setBodyPace(1000, std::chrono::milliseconds(300));
    NntpTimeouts timeouts;
    timeouts.read = std::chrono::milliseconds(1000);
    NntpClient client(settings(), timeouts);
    client.connect();
    client.requestBodies({"slow@test", "a@test"});
    StringBodySink sink;
    ASSERT_TRUE(client.receiveBody(sink));
    EXPECT_TRUE(sink.body() == slow);
    ASSERT_TRUE(client.receiveBody(sink));
    EXPECT_EQ(sink.body(), "first\r\n");
}

// A server whose login lasts one command answers the second request of a pipeline with 480; the
// client says so instead of logging in between answers that are still on their way.
TEST_F(NntpPipelineTest, ALoginDemandInThePipelineFailsWithTheReply) {
    server.requireLogin("reader", "secret", true);
    NntpClient client(settings("reader", "secret"));
    client.connect();
    client.requestBodies({"a@test", "b@test"});
    StringBodySink sink;
    try {
        client.receiveBody(sink);
        FAIL() << "a 480 is no body";
    } catch (const NntpReplyError& error) {
        EXPECT_EQ(error.code(), 480);
    }
    EXPECT_EQ(server.commandCount("AUTHINFO"), 2) << "only the login of MODE READER";
}

} // namespace
} // namespace tarvik

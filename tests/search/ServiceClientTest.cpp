// The requests on the wire and the answers that count as failures, against a canned server.
#include "search/ServiceClient.h"
#include "search/SegmentListAnswer.h"

#include "support/CannedHttpServer.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using test::CannedHttpServer;

const ServiceAccount kAccount{"alice", "pa:ss word"};

std::string headerLine(const std::string& request, const std::string& name) {
    auto at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "<absent>";
    at += name.size() + 4;
    return request.substr(at, request.find("\r\n", at) - at);
}

TEST(ServiceClient, GetSendsTheAccountWithTheFirstRequest) {
    CannedHttpServer server(CannedHttpServer::Answer("HTTP/1.1 200 OK", "body"));
    ServiceClient client(server.url() + "/", kAccount);
    EXPECT_EQ(client.Get("/members/msgsearch.php?search=a+b"), "body");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /members/msgsearch.php?search=a+b HTTP/1.1");
    // "alice:pa:ss word" in Base64.
    EXPECT_EQ(headerLine(request, "Authorization"), "Basic YWxpY2U6cGE6c3Mgd29yZA==");
    EXPECT_EQ(headerLine(request, "Accept"), "text/html, */*");
}

TEST(ServiceClient, AnEmptyAccountStillSendsTheHeader) {
    CannedHttpServer server(CannedHttpServer::Answer("HTTP/1.1 401 Unauthorized", ""));
    EXPECT_THROW(ServiceClient(server.url(), {}).Get("/members/msgsearch.php"), ServiceRequestError);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(headerLine(server.requests()[0], "Authorization"), "Basic Og==");
}

TEST(ServiceClient, OpenRequestsCarryNoAccount) {
    CannedHttpServer server(CannedHttpServer::Answer("HTTP/1.1 200 OK", "1.0.0\n"));
    EXPECT_EQ(ServiceClient(server.url(), kAccount).GetOpen("/version.txt"), "1.0.0\n");
    EXPECT_EQ(headerLine(server.requests().at(0), "Authorization"), "<absent>");
}

TEST(ServiceClient, TheSegmentListRequestIsAnHttp10FormPost) {
    CannedHttpServer server(CannedHttpServer::Answer("HTTP/1.0 200 OK", "list"));
    EXPECT_EQ(FetchSegmentList(ServiceClient(server.url(), kAccount), "42"), "list");
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /members/msgids.php HTTP/1.0");
    EXPECT_EQ(headerLine(request, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(headerLine(request, "Content-Length"), "8");
    EXPECT_EQ(headerLine(request, "Accept-Language"), "en-us");
    EXPECT_NE(headerLine(request, "Accept-Encoding").find("gzip"), std::string::npos);
    EXPECT_EQ(headerLine(request, "Authorization"), "Basic YWxpY2U6cGE6c3Mgd29yZA==");
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "sid=42\r\n");
}

TEST(ServiceClient, AnIdentifierCannotAddFieldsToTheForm) {
    EXPECT_EQ(SegmentListRequestBody("0071"), "sid=0071\r\n");
    EXPECT_EQ(SegmentListRequestBody("1&sid=2\r\n"), "sid=1%26sid%3D2%0D%0A\r\n");
}

TEST(ServiceClient, ACompressedAnswerIsDecoded) {
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xce\x4c\x51\x48\xcc\x2b\x2e\x4f\x2d\x52"
        "\x48\xaa\x2c\x49\x2d\x66\x60\x04\x00\xba\xe6\xea\x53\x12\x00\x00\x00",
        38);
    CannedHttpServer server(
        CannedHttpServer::Answer("HTTP/1.0 200 OK", gzipped, "Content-Encoding: gzip\r\n"));
    EXPECT_EQ(FetchSegmentList(ServiceClient(server.url(), kAccount), "1"),
              std::string("sid answer bytes\0\1", 18));
}

TEST(ServiceClient, OnlyA2xxAnswerIsASuccess) {
    const struct {
        std::string statusLine;
        bool success;
        std::string inMessage;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, ""},
        {"HTTP/1.1 204 No Content", true, ""},
        {"HTTP/1.1 301 Moved Permanently", false, "redirect"},
        {"HTTP/1.1 302 Found", false, "redirect"},
        {"HTTP/1.1 401 Unauthorized", false, "401"},
        {"HTTP/1.1 404 Not Found", false, "404"},
        // The service holds back an address after many failed logins: the person must learn to wait.
        {"HTTP/1.1 429 Too Many Requests", false,
         "429 (too many requests or failed logins; try again later)"},
        {"HTTP/1.1 500 Internal Server Error", false, "500"},
    };
    CannedHttpServer elsewhere(CannedHttpServer::Answer("HTTP/1.1 200 OK", "followed"));
    for (const auto& c : cases) {
        CannedHttpServer server(CannedHttpServer::Answer(c.statusLine, c.success ? "" : "no",
                                                         "Location: " + elsewhere.url() + "/\r\n"));
        ServiceClient client(server.url(), kAccount);
        if (c.success) {
            EXPECT_NO_THROW(client.Get("/members/msgsearch.php")) << c.statusLine;
            continue;
        }
        try {
            client.Get("/members/msgsearch.php");
            ADD_FAILURE() << c.statusLine << " passed";
        } catch (const ServiceRequestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.inMessage), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect was followed";
}

TEST(ServiceClient, AddressesThatAreNotTheWebAndPortsThatDoNotAnswerFail) {
    const struct {
        std::string url;
        std::string inMessage;
    } cases[] = {
        {"file:///etc/passwd", "http://"},
        {"ftp://127.0.0.1/", "http://"},
        {"127.0.0.1:8119", "http://"},
        {"", "http://"},
        {"http://127.0.0.1:8119/a b", "spaces"},
        {"http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()), "cannot be reached"},
    };
    for (const auto& c : cases) {
        try {
            ServiceClient(c.url, kAccount).Get("/members/msgsearch.php");
            ADD_FAILURE() << c.url << " passed";
        } catch (const ServiceRequestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.inMessage), std::string::npos) << error.what();
        }
    }
}

TEST(ServiceClient, AServiceThatNeverAnswersFailsAtTheTimeLimit) {
    CannedHttpServer silent{std::string{}};
    ServiceClientOptions options;
    options.totalTimeout = std::chrono::milliseconds(300);
    EXPECT_THROW(ServiceClient(silent.url(), kAccount, options).Get("/members/msgsearch.php"),
                 ServiceRequestError);
}

} // namespace
} // namespace tarvik

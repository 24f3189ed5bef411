// The login check against the real index service and against answers it would never give.
#include "search/Authenticate.h"

#include "ServiceFixture.h"
#include "support/CannedHttpServer.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using test::CannedHttpServer;

class AuthenticateTest : public test::ServiceFixture {};

TEST_F(AuthenticateTest, OnlyTheRightAccountPasses) {
    server.addUser("bob", "other");
    server.addUser("gone", "x");
    server.removeUser("gone");
    const struct {
        std::string user, password;
        bool accepted;
    } cases[] = {
        {kUser, kPassword, true},    {kUser, "s3cret:with colom", false},
        {kUser, "", false},          {"bob", "other", true},
        {"bob", kPassword, false},   {"nobody", kPassword, false},
        {"gone", "x", false},        {"", "", false},
        {"ALICE", kPassword, false},
    };
    TAuthenticate authenticate(settingsFile());
    for (const auto& c : cases)
        EXPECT_EQ(authenticate.TestLogin(c.user, c.password), c.accepted) << c.user << ":" << c.password;
}

TEST_F(AuthenticateTest, CheckLoginReadsTheSettingsFileEveryTime) {
    TAuthenticate authenticate(settingsFile());
    EXPECT_TRUE(authenticate.CheckLogin());
    test::WriteClientSettings(settingsFile(), server.url(), kUser, "wrong");
    EXPECT_FALSE(authenticate.CheckLogin());
    test::WriteClientSettings(settingsFile(), server.url(), kUser, kPassword);
    EXPECT_TRUE(authenticate.CheckLogin());
}

TEST_F(AuthenticateTest, NoSettingsFileMeansNoAccount) {
    EXPECT_FALSE(TAuthenticate(profile / "missing" / "tarvik.INI").CheckLogin());
}

TEST(Authenticate, AnEmptyAccountIsSentAsTheLoneColonAndRefused) {
    test::TempDir profile;
    CannedHttpServer service(
        CannedHttpServer::Answer("HTTP/1.1 401 Unauthorized", "", "WWW-Authenticate: Basic realm=\"x\"\r\n"));
    test::WriteClientSettings(profile / "tarvik.INI", service.url(), "", "");
    EXPECT_FALSE(TAuthenticate(profile / "tarvik.INI").CheckLogin());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_NE(service.requests()[0].find("\r\nAuthorization: Basic Og==\r\n"), std::string::npos);
}

TEST_F(AuthenticateTest, ARedirectToALoginPageIsAFailure) {
    CannedHttpServer redirecting(CannedHttpServer::Answer(
        "HTTP/1.1 302 Found", "", "Location: " + server.url() + "/members/msgsearch.php\r\n"));
    TAuthenticate authenticate(settingsFile());
    EXPECT_FALSE(authenticate.TestLoginAt(redirecting.url(), kUser, kPassword));
    EXPECT_TRUE(authenticate.TestLoginAt(server.url(), kUser, kPassword));
}

TEST_F(AuthenticateTest, AnUnreachableServiceIsAFailure) {
    std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
    test::WriteClientSettings(settingsFile(), closed, kUser, kPassword);
    EXPECT_FALSE(TAuthenticate(settingsFile()).CheckLogin());
    server.stop();
    EXPECT_FALSE(TAuthenticate(settingsFile()).TestLoginAt(server.url(), kUser, kPassword));
}

// The window tells a refused account ("Not Authenticated!") apart from a service that could not be
// asked, which it reports with the reason.
TEST_F(AuthenticateTest, ARefusedAccountIsToldApartFromAServiceThatCannotBeAsked) {
    using Verdict = LoginAnswer::Verdict;
    CannedHttpServer forbidden(CannedHttpServer::Answer("HTTP/1.1 403 Forbidden", "no"));
    CannedHttpServer redirecting(
        CannedHttpServer::Answer("HTTP/1.1 302 Found", "", "Location: " + server.url() + "/login.php\r\n"));
    CannedHttpServer failing(CannedHttpServer::Answer("HTTP/1.1 503 Service Unavailable", "later"));
    CannedHttpServer throttling(CannedHttpServer::Answer("HTTP/1.1 429 Too Many Requests", "later"));
    CannedHttpServer silent{std::string{}};
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
    const struct {
        std::string url, password;
        Verdict verdict;
        std::string reason;
    } cases[] = {
        {server.url(), kPassword, Verdict::Accepted, ""},
        {server.url(), "wrong", Verdict::Refused, ""},
        {forbidden.url(), kPassword, Verdict::Refused, ""},
        {redirecting.url(), kPassword, Verdict::Refused, ""},
        {failing.url(), kPassword, Verdict::Unavailable, "503 Service Unavailable"},
        {throttling.url(), kPassword, Verdict::Unavailable, "429 Too Many Requests"},
        {silent.url(), kPassword, Verdict::Unavailable, "timed out"},
        {closed, kPassword, Verdict::Unavailable, "no connection"},
        {"index.example", kPassword, Verdict::Unavailable, "bad service address"},
    };
    ServiceClientOptions limits;
    limits.totalTimeout = std::chrono::milliseconds(500);
    TAuthenticate authenticate(settingsFile(), limits);
    for (const auto& c : cases) {
        test::WriteClientSettings(settingsFile(), c.url, kUser, c.password);
        const LoginAnswer answer = authenticate.AskService();
        EXPECT_EQ(answer.verdict, c.verdict) << c.url << " " << c.password;
        EXPECT_EQ(answer.reason, c.reason) << c.url;
        EXPECT_EQ(authenticate.CheckLogin(), c.verdict == Verdict::Accepted) << c.url;
    }
}

// https with a certificate that no authority vouches for is refused; trusting it makes it pass.
TEST(AuthenticateHttps, CertificatesAreVerified) {
    test::TempDir keys;
    auto made = test::RunProgram("/usr/bin/openssl",
                                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  (keys / "key.pem").string(), "-out", (keys / "cert.pem").string()});
    if (made.exitCode != 0)
        GTEST_SKIP() << "no openssl to make a certificate: " << made.err;
    test::IndexServer::Options options;
    options.tlsCertificate = (keys / "cert.pem").string();
    options.tlsKey = (keys / "key.pem").string();
    test::IndexServer server(options);
    server.addUser("alice", "pw");
    ASSERT_EQ(server.url().rfind("https://", 0), 0u) << server.url();

    EXPECT_FALSE(TAuthenticate(keys / "tarvik.INI").TestLoginAt(server.url(), "alice", "pw"));
    ServiceClientOptions trusting;
    trusting.caFile = (keys / "cert.pem").string();
    TAuthenticate authenticate(keys / "tarvik.INI", trusting);
    EXPECT_TRUE(authenticate.TestLoginAt(server.url(), "alice", "pw"));
    EXPECT_FALSE(authenticate.TestLoginAt(server.url(), "alice", "wrong"));
}

} // namespace
} // namespace tarvik

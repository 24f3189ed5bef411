// The login check against the real index service and against answers it would never give.
#include "search/Authenticate.h"

#include "support/CannedHttpServer.h"
#include "ServiceFixture.h"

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

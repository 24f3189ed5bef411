// The update check: which version texts offer a newer release, against the real service and
// against answers the service itself would refuse to store.
#include "search/LatestVersion.h"

#include "support/CannedHttpServer.h"
#include "support/IndexServer.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(LatestVersionTest, OnlyThreeNumbersAboveTheOwnReleaseAreNewer) {
    const struct {
        const char* latest;
        bool newer;
    } cases[] = {
        {"1.0.1", true},
        {"2.0.0", true},
        {"1.1.0", true},
        {" 1.0.1\r\n", true},
        {"1.0.10", true},
        {"01.00.02", true},
        {"1.0.0", false},
        {"0.9.9", false},
        {"0.99.99", false},
        {"1.1", false},
        {"", false},
        {"   ", false},
        {"1.0.x", false},
        {"v1.0.1", false},
        {"1.0.1.5", false},
        {"1..1", false},
        {"-1.0.1", false},
        {"+2.0.0", false},
        {"1.0. 1", false},
        {"99999999999999999999999.0.0", false},
        {"<html>1.0.1</html>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsNewerRelease(c.latest), c.newer) << '"' << c.latest << '"';
}

TEST(LatestVersionTest, OwnVersionComesFromTheTitle) {
    const auto own = VersionOfTitle("Tarvik Newsgroup Client v.1.0.0");
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, (ReleaseVersion{1, 0, 0}));
    EXPECT_FALSE(VersionOfTitle("Tarvik Newsgroup Client"));
}

TEST(LatestVersionTest, TheRealServiceReportsTheReleaseItWasGiven) {
    test::IndexServer server;
    server.setVersion("1.0.1");
    const auto latest = FetchLatestRelease(server.url());
    ASSERT_TRUE(latest);
    EXPECT_TRUE(IsNewerRelease(*latest));
    server.setVersion("0.9.9");
    EXPECT_FALSE(IsNewerRelease(FetchLatestRelease(server.url()).value_or("")));
}

TEST(LatestVersionTest, FailuresGiveNoText) {
    test::CannedHttpServer missing(test::CannedHttpServer::Answer("HTTP/1.1 404 Not Found", "2.0.0"));
    EXPECT_FALSE(FetchLatestRelease(missing.url()));
    EXPECT_FALSE(FetchLatestRelease("http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort())));
    EXPECT_FALSE(FetchLatestRelease("ftp://127.0.0.1/"));

    // A host that never answers ends at the time limit instead of holding the caller.
    test::CannedHttpServer silent(std::string{});
    ServiceClientOptions quick;
    quick.totalTimeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(FetchLatestRelease(silent.url(), quick));
}

TEST(LatestVersionTest, TheRequestCarriesNoAccount) {
    test::CannedHttpServer server(test::CannedHttpServer::Answer("HTTP/1.1 200 OK", "1.0.0\n"));
    EXPECT_EQ(FetchLatestRelease(server.url()).value_or(""), "1.0.0\n");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("GET /version.txt "), std::string::npos);
    EXPECT_EQ(server.requests()[0].find("Authorization"), std::string::npos);
}

} // namespace
} // namespace tarvik

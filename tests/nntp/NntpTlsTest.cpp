/*
 * Tests that the NNTP client over TLS connects only when the server's certificate chains to the
 * given authority file and matches the host it was asked for. Three sets of test certificate files
 * are made once for the whole suite, each in its own subfolder of one temporary folder, and freed
 * at the end of the suite. Each test starts an NntpTestServer with one set, builds client settings
 * through Settings, and either runs a full exchange or calls ExpectRefused. ExpectRefused checks
 * that connect throws a connection error whose text names the reason, and that the client is left
 * disconnected.
 */
#include "nntp/NntpClient.h"

#include "nntp/NntpErrors.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvik {
namespace {

using test::NntpTestServer;
using test::TlsTestFiles;

class NntpTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test::TempDir;
        trusted_ = new TlsTestFiles(test::MakeTlsTestFiles(folder_->path() / "trusted"));
        stranger_ = new TlsTestFiles(test::MakeTlsTestFiles(folder_->path() / "stranger"));
        otherName_ =
            new TlsTestFiles(test::MakeTlsTestFiles(folder_->path() / "other-name", {"news.example"}));
    }
    // Freed in reverse order of creation, the folder last because every file set was made under
    // it.
    static void TearDownTestSuite() {
        delete otherName_;
        delete stranger_;
        delete trusted_;
        delete folder_;
    }

    // The host defaults to the loopback address; passing "localhost" makes the client check the
    // certificate against a name rather than an address.
    static NntpServer Settings(const NntpTestServer& server, std::string caFile,
                               std::string host = "127.0.0.1") {
        NntpServer settings;
        settings.host = std::move(host);
        settings.port = server.port();
        settings.tls = true;
        settings.caFile = std::move(caFile);
        return settings;
    }

    // Expects the connection to be refused for a reason that contains `reason`.
    static void ExpectRefused(const NntpServer& settings, const std::string& reason) {
        NntpClient client(settings);
        try {
            client.connect();
            // ADD_FAILURE instead of FAIL, so the check on connected() below still runs after an
            // unexpected success.
            ADD_FAILURE() << "connected to " << settings.host << " with CA file '" << settings.caFile << "'";
        } catch (const NntpConnectionError& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
        EXPECT_FALSE(client.connected());
    }

    static test::TempDir* folder_;
    static TlsTestFiles* trusted_;
    static TlsTestFiles* stranger_;
    static TlsTestFiles* otherName_;
};

test::TempDir* NntpTlsTest::folder_ = nullptr;
TlsTestFiles* NntpTlsTest::trusted_ = nullptr;
TlsTestFiles* NntpTlsTest::stranger_ = nullptr;
TlsTestFiles* NntpTlsTest::otherName_ = nullptr;

// Every seventh line (i = 0, 7, 14, …) starts with "..", so the body has dot-led lines to carry
// through. Each line is 100 letters plus CRLF: 20000 lines give 20000 × 102 + 2858 × 2 = 2,045,716
// bytes.
std::string Lines(std::size_t count) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i)
        body += (i % 7 == 0 ? ".." : "") + std::string(100, static_cast<char>('a' + i % 26)) + "\r\n";
    return body;
}

TEST_F(NntpTlsTest, TrustedServerByAddressAndByName) {
    NntpTestServer server(*trusted_);
    server.requireLogin("reader", "s3cret");
    std::string body = Lines(20000); // about 2 MB: many TLS records
    server.addArticle("alt.test", "a@test", body);
    for (std::string host : {"127.0.0.1", "localhost"}) {
        NntpServer settings = Settings(server, trusted_->caFile.string(), host);
        settings.username = "reader";
        settings.password = "s3cret";
        NntpClient client(settings);
        client.connect();
        client.selectGroup("alt.test");
        StringBodySink sink;
        ASSERT_TRUE(client.fetchBody("a@test", sink)) << host;
        EXPECT_TRUE(sink.body() == body) << host;
        client.keepAlive();
        client.quit();
    }
}

TEST_F(NntpTlsTest, UntrustedCertificatesAreRefused) {
    NntpTestServer server(*trusted_);
    ExpectRefused(Settings(server, stranger_->caFile.string()), "certificate verify failed");
    ExpectRefused(Settings(server, ""), "certificate verify failed"); // the system's authorities only
    // No command reached the server, so the refusal came before any NNTP exchange.
    EXPECT_EQ(server.commandCount(), 0);
}

TEST_F(NntpTlsTest, CertificateForAnotherNameIsRefused) {
    NntpTestServer server(*otherName_);
    // Trusted through its own authority file, so the only reason left to refuse is the name.
    ExpectRefused(Settings(server, otherName_->caFile.string()), "mismatch");
    ExpectRefused(Settings(server, otherName_->caFile.string(), "localhost"), "mismatch");
}

TEST_F(NntpTlsTest, UnreadableAuthorityFileIsReported) {
    NntpTestServer server(*trusted_);
    ExpectRefused(Settings(server, (folder_->path() / "no-such.pem").string()), "certificate authority file");
}

TEST_F(NntpTlsTest, DroppedConnectionInABodyFails) {
    NntpTestServer server(*trusted_);
    server.addArticle("alt.test", "cut@test", Lines(5000));
    // Lines(5000) is 511,430 bytes, so a drop after 100 KiB falls inside the body.
    server.dropInBody("cut@test", 100 * 1024);
    NntpClient client(Settings(server, trusted_->caFile.string()));
    client.connect();
    StringBodySink sink;
    EXPECT_THROW(client.fetchBody("cut@test", sink), NntpConnectionError);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.lastReplyText(), "");
}

} // namespace
} // namespace tarvik

// COMPRESS DEFLATE against the real news server on loopback (scripts/start-inn.sh): INN offers it to
// both of its readers, the anonymous one and the one that asks for a login first, and an overview
// read through it is the overview read without it.
#include "nntp/NntpClient.h"

#include "nntp/NntpOverview.h"
#include "support/LocalInn.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// The last articles of the group, as "number message-id subject" lines.
std::vector<std::string> LatestOverview(NntpClient& client, std::int64_t count) {
    OverviewReader reader(client);
    reader.readFormat();
    auto range = reader.selectGroup(test::InnGroup);
    std::vector<std::string> lines;
    reader.fetch(std::max(range.low, range.high - count + 1), range.high, [&](const OverviewLine& line) {
        lines.push_back(std::to_string(line.number) + " " + std::string(line.messageId) + " " +
                        std::string(line.subject) + " " + std::string(line.xref));
    });
    return lines;
}

TEST(NntpCompressLocalInn, BothReadersCompressAndTheOverviewReadsAsWithout) {
    TARVIK_REQUIRE_LOCAL_INN();
    test::TempDir folder;
    auto posted = test::PostFilesToLocalInn(folder.path(), 2, 20000);
    ASSERT_TRUE(posted.empty()) << posted;

    struct Reader {
        int port;
        std::string user;
        std::string password;
    };
    const Reader readers[] = {{test::InnReaderPort, "", ""},
                              {test::InnAuthReaderPort, test::InnUser, test::InnPassword}};
    for (const auto& r : readers) {
        NntpServer server;
        server.host = "127.0.0.1";
        server.port = r.port;
        server.username = r.user;
        server.password = r.password;

        NntpClient plain(server);
        plain.connect();
        auto expected = LatestOverview(plain, 200);
        ASSERT_FALSE(expected.empty()) << r.port;

        NntpClient client(server);
        client.connect();
        ASSERT_TRUE(client.startCompression()) << r.port;
        ASSERT_TRUE(client.lastReply());
        EXPECT_EQ(client.lastReply()->code, 206) << r.port;
        EXPECT_EQ(LatestOverview(client, 200), expected) << r.port;
        EXPECT_GT(client.inflatedBytesIn(), client.compressedBytesIn()) << r.port;
        client.quit();
        plain.quit();
    }
}

} // namespace
} // namespace tarvik

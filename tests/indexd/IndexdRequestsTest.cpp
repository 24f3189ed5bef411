// Requests tarvik-indexd must refuse without harm, and the layouts of its binary answers.
#include "StoreFixture.h"
#include "search/SearchAnswer.h"
#include "search/SearchRequest.h"
#include "search/SegmentListAnswer.h"
#include "search/ServiceClient.h"
#include "support/IndexServer.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <cctype>

namespace tarvik {
namespace {

using test::SendRaw;

const ServiceAccount kAccount{"alice", "pw"};

std::int32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |=
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i))))
            << (8 * i);
    return static_cast<std::int32_t>(v);
}

std::vector<SearchAnswerRecord> readAnswer(const std::string& body) {
    MemoryStream stream(body);
    SearchAnswerReader reader(stream);
    EXPECT_TRUE(reader.ReadHeader());
    std::vector<SearchAnswerRecord> records;
    reader.ReadRecords([&](const SearchAnswerRecord& r) {
        records.push_back(r);
        return true;
    });
    return records;
}

test::NzbFileSpec file(const std::string& subject, std::int64_t date, std::int32_t segments = 2,
                       std::int32_t bytes = 1000) {
    test::NzbFileSpec f;
    f.subject = subject;
    f.date = date;
    std::string stem;
    for (char c : subject)
        if (std::isalnum(static_cast<unsigned char>(c)))
            stem.push_back(c);
    for (std::int32_t i = 1; i <= segments; ++i)
        f.segments.push_back({i, bytes, stem + std::to_string(date) + "." + std::to_string(i) + "@x"});
    return f;
}

class IndexdRequests : public test::OnEveryStore {
protected:
    void SetUp() override {
        OnEveryStore::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server.addUser(kAccount.Username, kAccount.Password);
    }
    std::string authorization() const {
        return "Authorization: " + BasicAuthorizationValue(kAccount) + "\r\n";
    }
    test::IndexServer server{onStore()};
};

TARVIK_ON_EVERY_STORE(IndexdRequests);

TEST_P(IndexdRequests, MalformedRequestsAreRefusedAndTheServiceGoesOn) {
    auto search = [&](const std::string& query) {
        return "GET /members/msgsearch.php?" + query + " HTTP/1.1\r\nHost: x\r\n" + authorization() + "\r\n";
    };
    auto sid = [&](const std::string& body) {
        return "POST /members/msgids.php HTTP/1.0\r\n" + authorization() +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::string seventeenWords;
    for (int i = 0; i < 17; ++i)
        seventeenWords += "w" + std::to_string(i) + "+";
    const struct {
        std::string name;
        std::string request;
        int status;
    } cases[] = {
        {"17 words", search("search=" + seventeenWords), 400},
        {"600 bytes of words", search("search=" + std::string(600, 'a')), 400},
        {"two searches", search("search=a&search=b"), 400},
        {"a NUL in the words", search("search=a%00b"), 400},
        {"a line break in the words", search("search=a%0D%0Ab"), 400},
        {"letters for an identifier", sid("sid=abc\r\n"), 400},
        {"no identifier", sid("sid=\r\n"), 400},
        {"identifier beyond 32 bits", sid("sid=99999999999\r\n"), 400},
        {"identifier of 2^31", sid("sid=2147483648\r\n"), 400},
        {"another field", sid("id=1\r\n"), 400},
        {"two identifiers", sid("sid=1&sid=2\r\n"), 400},
        {"empty body", sid(""), 400},
        {"unknown identifier", sid("sid=5\r\n"), 404},
        {"a body of 5000 bytes", sid("sid=1" + std::string(4995, '0')), 413},
        {"not HTTP", "GARBAGE\r\n\r\n", 400},
        {"a target of 10000 bytes", search("search=" + std::string(10000, 'a')), 414},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SendRaw(server.port(), c.request).status, c.status) << c.name;
        EXPECT_NO_THROW(ServiceClient(server.url(), kAccount).Get("/members/msgsearch.php"))
            << "after " << c.name;
    }
    auto log = server.log();
    EXPECT_EQ(server.stop(), 0) << "the service did not end cleanly: " << log;
}

TEST_P(IndexdRequests, TheResultListHasTheClientsLayout) {
    server.addNzb(test::MakeNzb(
        {file("Old linux file", 1000), file("New linux file", 3000, 3, 2048), file("Other thing", 2000)}));
    auto body = ServiceClient(server.url(), kAccount).Get(SearchRequestPath("linux"));
    ASSERT_GE(body.size(), 14u);
    EXPECT_EQ(body.substr(0, 4), "TRVK");
    EXPECT_EQ(le32(body, 4), 1) << "format version";
    EXPECT_EQ(le32(body, 8), 2) << "record count";
    EXPECT_EQ(body.substr(12, 2), std::string(2, '\0'));
    auto records = readAnswer(body);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Subject, "New linux file");
    EXPECT_EQ(records[0].Size, 3 * 2048);
    EXPECT_EQ(records[0].AvailableSegments, 3);
    EXPECT_EQ(records[0].TotalSegments, 3);
    EXPECT_EQ(records[0].Date, "1970-01-01 00:50:00");
    EXPECT_EQ(records[0].Newsgroups, "alt.binaries.test");
    std::size_t total = 14;
    for (const auto& r : records) {
        EXPECT_EQ(r.EntryType, 1);
        total += static_cast<std::size_t>(r.EntrySize);
    }
    EXPECT_EQ(total, body.size()) << "the entry size is the record's length";
}

TEST_P(IndexdRequests, TheSegmentListHasTheClientsLayout) {
    auto ids = server.addNzb(test::MakeNzb({file("A file", 1000, 3, 700)}));
    ASSERT_EQ(ids.size(), 1u);
    auto body = FetchSegmentList(ServiceClient(server.url(), kAccount), std::to_string(ids[0]));
    ASSERT_GE(body.size(), kSegmentListHeaderBytes);
    EXPECT_EQ(le32(body, 0), 1);
    EXPECT_EQ(le32(body, 4), ids[0]);
    EXPECT_EQ(le32(body, 8), 3);
    EXPECT_EQ(body[44], '\0');
    std::size_t at = kSegmentListHeaderBytes;
    for (std::int32_t position = 1; position <= 3; ++position) {
        EXPECT_EQ(le32(body, at), ids[0]);
        EXPECT_EQ(le32(body, at + 4), position);
        EXPECT_EQ(le32(body, at + 12), position) << "segment number";
        EXPECT_EQ(le32(body, at + 16), 700);
        at += static_cast<std::size_t>(le32(body, at + 8));
    }
    EXPECT_EQ(at, body.size());
    EXPECT_EQ(ParseSegmentList(body).count(), 3u);
}

using IndexdLimits = test::OnEveryStore;
TARVIK_ON_EVERY_STORE(IndexdLimits);

TEST_P(IndexdLimits, TheNewestFilesUpToTheLimitAreAnswered) {
    test::IndexServer::Options options;
    options.maxResults = 2;
    test::IndexServer server(onStore(options));
    server.addUser(kAccount.Username, kAccount.Password);
    server.addNzb(test::MakeNzb({file("match one", 100), file("match three", 300), file("match two", 200)}));
    auto records = readAnswer(ServiceClient(server.url(), kAccount).Get(SearchRequestPath("match")));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Subject, "match three");
    EXPECT_EQ(records[1].Subject, "match two");
}

TEST_P(IndexdRequests, SizesBeyond32BitsAreCappedAndLatin1WordsFindUtf8Subjects) {
    auto big = file("Caf\xC3\xA9 huge", 100, 2, 2147483647);
    server.addNzb(test::MakeNzb({big}));
    auto records =
        readAnswer(ServiceClient(server.url(), kAccount).Get(SearchRequestPath(std::string("caf\xE9", 4))));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Size, 2147483647);
}

TEST_P(IndexdRequests, NzbFilesAreCheckedBeforeTheyAreIndexed) {
    auto good = file("Good file", 100);
    auto noGroup = file("No group", 100);
    noGroup.groups = {};
    auto badGroup = file("Bad group", 100);
    badGroup.groups = {"alt/../etc"};
    auto noSegments = file("No segments", 100, 0);
    auto badId = file("Bad id", 100);
    badId.segments[0].messageId = "has space@x";
    auto result = server.run({"add-nzb", server.folder().string() + "/none.nzb"});
    EXPECT_EQ(result.exitCode, 1);

    auto path = server.folder() / "mixed.nzb";
    {
        test::TempDir scratch;
        auto written =
            scratch.write("mixed.nzb", test::MakeNzb({good, noGroup, badGroup, noSegments, badId}));
        std::filesystem::copy_file(written, path);
    }
    result = server.run({"add-nzb", path.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("Indexed "), std::string::npos) << result.out;
    for (const auto* why : {"no valid newsgroup", "no segments", "invalid message-id"})
        EXPECT_NE(result.err.find(why), std::string::npos) << result.err;

    // The same file again keeps its identifier.
    auto again = server.run({"add-nzb", path.string()});
    EXPECT_NE(again.out.find("Already indexed " + result.out.substr(8, result.out.find(':') - 8)),
              std::string::npos)
        << again.out;

    auto notXml = server.folder() / "broken.nzb";
    std::filesystem::copy_file(path, notXml);
    std::filesystem::resize_file(notXml, 100);
    result = server.run({"add-nzb", notXml.string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("not a readable NZB"), std::string::npos) << result.err;

    auto records = readAnswer(ServiceClient(server.url(), kAccount).Get(SearchRequestPath("file")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Subject, "Good file");
}

} // namespace
} // namespace tarvik

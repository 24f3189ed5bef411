// What a search answers, whatever way the store takes through its index: every word matched, newest
// first, at most the service's limit; and a search out of time answers 503 while other requests go
// on being answered.
#include "StoreFixture.h"
#include "search/SearchAnswer.h"
#include "search/SearchRequest.h"
#include "search/SegmentListAnswer.h"
#include "search/ServiceClient.h"
#include "support/IndexServer.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvik {
namespace {

const ServiceAccount kAccount{"alice", "pw"};

std::vector<std::string> subjectsOf(const std::string& body) {
    MemoryStream stream(body);
    SearchAnswerReader reader(stream);
    EXPECT_TRUE(reader.ReadHeader());
    std::vector<std::string> subjects;
    reader.ReadRecords([&](const SearchAnswerRecord& r) {
        subjects.push_back(r.Subject);
        return true;
    });
    return subjects;
}

test::NzbFileSpec file(const std::string& subject, std::int64_t date) {
    static int made = 0;
    test::NzbFileSpec f;
    f.subject = subject;
    f.date = date;
    f.segments.push_back({1, 1000, "file" + std::to_string(++made) + "@x"});
    return f;
}

using IndexdSearch = test::OnEveryStore;
TARVIK_ON_EVERY_STORE(IndexdSearch);

TEST_P(IndexdSearch, RareCommonMissingAndPrefixWordsAnswerTheNewestMatchesUpToTheLimit) {
    test::IndexServer::Options options;
    options.maxResults = 3;
    test::IndexServer server(onStore(options));
    server.addUser(kAccount.Username, kAccount.Password);
    // Many files hold "common", and "alpha" or "beta" by turns: both words are common, yet only an
    // old file holds the two, far beyond the newest thousands of files.
    std::vector<test::NzbFileSpec> files;
    for (int i = 0; i < 3000; ++i)
        files.push_back(file(
            "common " + std::string(i % 2 ? "alpha" : "beta") + " filler." + std::to_string(i), 10000 + i));
    for (const auto& [subject, date] :
         std::vector<std::pair<std::string, std::int64_t>>{{"zebra crossing", 100},
                                                           {"zebu herd", 200},
                                                           {"zebra stripes", 300},
                                                           {"alpha beta both", 400},
                                                           {"archive.part01.rar", 500},
                                                           {"archive.part02.rar", 600},
                                                           {"same second one", 700},
                                                           {"same second two", 700}})
        files.push_back(file(subject, date));
    server.addNzb(test::MakeNzb(files));
    ServiceClient client(server.url(), kAccount);

    struct Case {
        const char* words;
        std::vector<std::string> subjects;
    };
    const Case cases[] = {
        {"common", {"common alpha filler.2999", "common beta filler.2998", "common alpha filler.2997"}},
        {"com", {"common alpha filler.2999", "common beta filler.2998", "common alpha filler.2997"}},
        {"zebra", {"zebra stripes", "zebra crossing"}},
        {"zeb", {"zebra stripes", "zebu herd", "zebra crossing"}},
        {"zebu", {"zebu herd"}},
        {"nothing", {}},
        {"the", {}},
        {"a", {}},
        {"alpha beta", {"alpha beta both"}},
        {"common zebra", {}},
        {"filler.1234", {"common beta filler.1234"}},
        {"filler.123", {"common alpha filler.1239", "common beta filler.1238", "common alpha filler.1237"}},
        {"part01.rar", {"archive.part01.rar"}},
        {"part0", {"archive.part02.rar", "archive.part01.rar"}},
        {"same second", {"same second two", "same second one"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subjectsOf(client.Get(SearchRequestPath(c.words))), c.subjects) << c.words;
}

// Sets an environment variable for the services a test starts, and takes it back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnvironment() { ::unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
};

TEST_P(IndexdSearch, ASearchOutOfTimeAnswers503WithWhatToDoAndOtherRequestsAreStillAnswered) {
    ScopedEnvironment noTime("TARVIK_INDEXD_SEARCH_MS", "0");
    test::IndexServer server(onStore());
    server.addUser(kAccount.Username, kAccount.Password);
    auto ids = server.addNzb(test::MakeNzb({file("Some file", 100), file("Other file", 200)}));
    auto made = server.run({"api-key", kAccount.Username});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto key = made.out.substr(0, made.out.find('\n'));
    ServiceClient client(server.url(), kAccount);

    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            client.Get(SearchRequestPath("file"));
            ADD_FAILURE() << "a search with no time answered";
        } catch (const ServiceRequestError& error) {
            EXPECT_EQ(error.status(), 503);
            EXPECT_EQ(ShortFailureReason(error), "503 Service Unavailable");
            EXPECT_NE(error.body().find("matched too much to answer in time"), std::string::npos)
                << error.body();
        }
        auto api = test::SendRaw(server.port(), "GET /api?t=search&q=file&apikey=" + key +
                                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_NE(api.text.find("matched too much to answer in time"), std::string::npos) << api.text;
        EXPECT_EQ(ParseSegmentList(FetchSegmentList(client, std::to_string(ids[0]))).count(), 1u);
        EXPECT_EQ(client.Get("/members/msgsearch.php"), "Account accepted\n");
    }
}

} // namespace
} // namespace tarvik

// tarvik-cli login and search against a real tarvik-indexd spoken to over newznab.
#include "core/settings/Settings.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

class CliNewznabSearch : public ::testing::Test {
protected:
    void SetUp() override {
        server.addUser("member", "pw");
        auto made = server.run({"api-key", "member"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        key = made.out.substr(0, made.out.find_first_of("\r\n"));
        ASSERT_EQ(key.size(), 32u) << made.out;
        test::NzbFileSpec iso;
        iso.subject = "Debian 12 netinst \"debian-12.iso\" yEnc (1/2)";
        iso.date = 1700000000;
        iso.groups = {"alt.binaries.cd.image.linux"};
        iso.segments = {{1, 1024 * 1024, "iso1@example"}, {2, 512 * 1024, "iso2@example"}};
        server.addNzb(test::MakeNzb({iso}));
    }

    test::CliResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--profile", profile.path().string()});
        return test::RunCli(args);
    }

    void configure(const std::string& url, const std::string& apiKey) {
        auto set = cli({"set", "ServiceKind=newznab", "ServiceURL=" + url, "ApiKey=" + apiKey});
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }

    test::IndexServer server;
    test::TempDir profile;
    std::string key;
};

TEST_F(CliNewznabSearch, TheReleasesOfTheIndexerAreListed) {
    configure(server.url(), key);
    auto login = cli({"login"});
    EXPECT_EQ(login.exitCode, 0) << login.err;

    auto search = cli({"search", "debian"});
    ASSERT_EQ(search.exitCode, 0) << search.err;
    // The release is named by its files' common name; its size is that of its segments.
    EXPECT_EQ(search.out, "ID\tSubject\tGroup\tSize (KB)\tDate\tComplete\n"
                          "1\tdebian-12\talt.binaries.cd.image.linux\t1536\t2023-11-14 22:13:20\tyes\n");
    EXPECT_EQ(server.log().find(key), std::string::npos) << "the key is never logged";
}

// A release is queued by its NZB file, which t=get at the indexer gives: its files with their
// message-ids, once however often the search runs.
TEST_F(CliNewznabSearch, QueueingAReleaseQueuesTheFilesOfItsNzb) {
    configure(server.url(), key);
    auto queued = cli({"search", "--queue", "debian"});
    ASSERT_EQ(queued.exitCode, 0) << queued.err;
    EXPECT_NE(queued.out.find("1 queued, 0 already queued; 1 entries in"), std::string::npos) << queued.out;
    auto listed = cli({"queue"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("debian-12.iso"), std::string::npos) << listed.out;
    auto json = cli({"queue", "--json"});
    EXPECT_NE(json.out.find("\"TotalSegments\":2"), std::string::npos) << json.out << json.err;

    auto again = cli({"search", "--queue", "debian"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("0 queued, 1 already queued; 1 entries in"), std::string::npos) << again.out;
    EXPECT_EQ(server.log().find("t=get"), server.log().rfind("t=get")) << "fetched once:\n" << server.log();
    EXPECT_EQ(server.log().find(key), std::string::npos) << "the key is never logged";
}

// An NZB fetched from an indexer is an import like any other: the recovery volumes wait until a
// repair needs them, and the index file comes first.
TEST_F(CliNewznabSearch, AQueuedReleaseHoldsItsRecoveryVolumesAndFetchesItsIndexFirst) {
    std::vector<test::NzbFileSpec> files;
    int n = 0;
    for (const char* name : {"movie.7z.001", "movie.7z.002", "movie.par2", "movie.vol0+1.par2"}) {
        test::NzbFileSpec file;
        file.subject = std::string("Movie [") + std::to_string(++n) + "/4] - \"" + name + "\" yEnc (1/1)";
        file.date = 1700000100;
        file.groups = {"alt.binaries.movies"};
        file.segments = {{1, 4096, std::string("m") + std::to_string(n) + "@example"}};
        files.push_back(file);
    }
    server.addNzb(test::MakeNzb(files));
    configure(server.url(), key);
    auto queued = cli({"search", "--queue", "movie"});
    ASSERT_EQ(queued.exitCode, 0) << queued.err;
    auto listed = cli({"queue"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const auto index = listed.out.find("movie.par2");
    const auto firstVolume = listed.out.find("movie.7z.001");
    ASSERT_NE(index, std::string::npos) << listed.out;
    EXPECT_LT(index, firstVolume) << listed.out;
    const auto recovery = listed.out.find("movie.vol0+1.par2");
    ASSERT_NE(recovery, std::string::npos) << listed.out;
    const auto lineEnd = listed.out.find('\n', recovery);
    EXPECT_NE(listed.out.substr(recovery, lineEnd - recovery).find("\tHeld\t"), std::string::npos)
        << listed.out;
}

TEST_F(CliNewznabSearch, AReleaseWhoseNzbTheIndexerRefusesIsNamedWithWhy) {
    configure(server.url(), key);
    auto limit = server.run({"nzb-limit", "member", "0"});
    ASSERT_EQ(limit.exitCode, 0) << limit.err;
    auto queued = cli({"search", "--queue", "debian"});
    EXPECT_EQ(queued.exitCode, 1);
    EXPECT_NE(queued.err.find("debian-12: "), std::string::npos) << queued.err;
    EXPECT_NE(queued.err.find("limit"), std::string::npos) << queued.err;
}

TEST_F(CliNewznabSearch, FailuresAreToldAsWhatTheyAreNotAsARefusedLogin) {
    const std::string notAuthenticated = "Not Authenticated!";
    configure(server.url(), std::string(32, '0'));
    auto wrongKey = cli({"search", "debian"});
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_NE(wrongKey.err.find("wrong API key"), std::string::npos) << wrongKey.err;
    EXPECT_EQ(wrongKey.err.find(notAuthenticated), std::string::npos) << wrongKey.err;
    EXPECT_EQ(wrongKey.out.find("Debian"), std::string::npos);

    configure("http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()), key);
    for (const auto& args :
         {std::vector<std::string>{"login"}, std::vector<std::string>{"search", "debian"}}) {
        auto unreachable = cli(args);
        EXPECT_EQ(unreachable.exitCode, 1) << args[0];
        EXPECT_NE(unreachable.err.find("cannot be asked: no connection"), std::string::npos)
            << unreachable.err;
        EXPECT_EQ(unreachable.err.find(notAuthenticated), std::string::npos) << unreachable.err;
    }
}

TEST_F(CliNewznabSearch, ReleasesOfSeveralIndexersAreMergedAndOneFoundTwiceIsShownOnce) {
    test::IndexServer second;
    second.addUser("other", "pw");
    auto made = second.run({"api-key", "other"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto secondKey = made.out.substr(0, made.out.find_first_of("\r\n"));
    test::NzbFileSpec iso; // the release the first indexer holds too
    iso.subject = "Debian 12 netinst \"debian-12.iso\" yEnc (1/2)";
    iso.date = 1700000000;
    iso.groups = {"alt.binaries.cd.image.linux"};
    iso.segments = {{1, 1024 * 1024, "iso1@example"}, {2, 512 * 1024, "iso2@example"}};
    second.addNzb(test::MakeNzb({iso}));
    test::NzbFileSpec notes;
    notes.subject = "Debian release notes \"debian-notes.txt\" yEnc (1/1)";
    notes.date = 1600000000;
    notes.groups = {"alt.binaries.test"};
    notes.segments = {{1, 2048, "notes@example"}};
    second.addNzb(test::MakeNzb({notes}));

    configure(server.url(), key);
    auto set = cli({"set", "Indexer3URL=" + second.url(), "Indexer3ApiKey=" + secondKey});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    auto search = cli({"search", "debian"});
    ASSERT_EQ(search.exitCode, 0) << search.err;
    EXPECT_EQ(search.out, "ID\tSubject\tGroup\tSize (KB)\tDate\tComplete\n"
                          "1\tdebian-12\talt.binaries.cd.image.linux\t1536\t2023-11-14 22:13:20\tyes\n"
                          "2\tdebian-notes\talt.binaries.test\t2\t2020-09-13 12:26:40\tyes\n");

    // An indexer that refuses its key costs its own releases only.
    set = cli({"set", "Indexer3ApiKey=" + std::string(32, 'f')});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    search = cli({"search", "debian"});
    ASSERT_EQ(search.exitCode, 0) << search.err;
    EXPECT_NE(search.out.find("\tdebian-12\t"), std::string::npos) << search.out;
    EXPECT_EQ(search.out.find("debian-notes"), std::string::npos) << search.out;
}

} // namespace
} // namespace tarvik

// --json of queue, show and search: the shapes scripts rely on, as the README documents them.
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

test::CliResult cliIn(const test::TempDir& profile, std::vector<std::string> args) {
    args.insert(args.begin(), {"--profile", profile.path().string()});
    return test::RunCli(args);
}

TEST(CliJsonOutput, QueueListsEveryEntryWithItsFieldsQuotesEscaped) {
    test::TempDir profile;
    auto nzb = profile / "real-shaped.nzb";
    std::filesystem::copy_file(std::filesystem::path(TARVIK_SOURCE_DIR) / "tests/nzb/data/real-shaped.nzb",
                               nzb);
    ASSERT_EQ(cliIn(profile, {"import", nzb.string()}).exitCode, 0);

    auto listing = cliIn(profile, {"queue", "--json"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(
        listing.out.substr(0, listing.out.find("},{") + 1),
        R"j({"entries":[{"SubjectID":"1071674882","Subject":"Holiday \"2003\" - pictures.part1.rar (1/2)",)j"
        R"j("FileSize":104,"Status":"Enqueued","Progress":0,"Filename":"???","NewsGroups":"alt.binaries.pictures",)j"
        R"j("AvailableSegments":2,"TotalSegments":2,"Segments":2})j");
    EXPECT_TRUE(listing.out.ends_with(R"j("Segments":3}]})j"
                                      "\n"))
        << listing.out;

    test::TempDir empty;
    EXPECT_EQ(cliIn(empty, {"queue", "--json"}).out, "{\"entries\":[]}\n");
    EXPECT_EQ(cliIn(empty, {"queue", "--jsn"}).exitCode, 2);
}

TEST(CliJsonOutput, ShowGivesTheFieldsByNameCredentialsMasked) {
    test::TempDir profile;
    ASSERT_EQ(cliIn(profile, {"set", "Username=abcdefgh", "Server1Hostname=news \"one\""}).exitCode, 0);
    auto show = cliIn(profile, {"show", "--json"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    EXPECT_TRUE(show.out.starts_with(R"j({"file":")j" + (profile / "tarvik.INI").string() +
                                     R"j(","unread":[],"fields":{"Username":"********","Password":"",)j"))
        << show.out;
    EXPECT_NE(show.out.find(R"j("Server1Hostname":"news \"one\"")j"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find("abcdefgh"), std::string::npos);
}

TEST(CliJsonOutput, SearchGivesTheResultsAndWhatQueueingDid) {
    test::IndexServer server;
    server.addUser("newcomer", "pw");
    test::NzbFileSpec iso;
    iso.subject = "Debian 12 netinst \"debian-12.iso\" yEnc";
    iso.date = 1700000000;
    iso.groups = {"alt.binaries.cd.image.linux"};
    iso.segments = {{1, 1024, "iso1@example"}, {2, 512, "iso2@example"}};
    server.addNzb(test::MakeNzb({iso}));
    test::TempDir profile;
    ASSERT_EQ(
        cliIn(profile, {"set", "ServiceURL=" + server.url(), "Username=newcomer", "Password=pw"}).exitCode,
        0);

    const std::string result =
        R"j({"SubjectID":1,"Subject":"Debian 12 netinst \"debian-12.iso\" yEnc","Poster":"poster@example.com",)j"
        R"j("Newsgroups":"alt.binaries.cd.image.linux","FileSize":2,"Date":"2023-11-14 22:13:20",)j"
        R"j("AvailableSegments":2,"TotalSegments":2,"Complete":true})j";
    auto search = cliIn(profile, {"search", "--json", "debian"});
    ASSERT_EQ(search.exitCode, 0) << search.err;
    EXPECT_EQ(search.out, R"j({"results":[)j" + result + "]}\n");

    auto queued = cliIn(profile, {"search", "--queue", "--json", "debian"});
    ASSERT_EQ(queued.exitCode, 0) << queued.err;
    EXPECT_EQ(queued.out, R"j({"results":[)j" + result +
                              R"j(],"queue":{"queued":1,"alreadyQueued":0,"entries":1,)j" + R"j("file":")j" +
                              (profile / "tarvik.DAT").string() + "\"}}\n");
}

} // namespace
} // namespace tarvik

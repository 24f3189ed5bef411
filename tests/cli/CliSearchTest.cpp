// tarvik-cli login and search against a real tarvik-indexd, as a newcomer would use them.
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

const std::string kNotAuthenticated = "Not Authenticated! Please add username:password to File->Settings!";

class CliSearch : public ::testing::Test {
protected:
    void SetUp() override {
        server.addUser("newcomer", "first password");
        test::NzbFileSpec iso;
        iso.subject = "Debian 12 netinst \"debian-12.iso\" yEnc";
        iso.date = 1700000000;
        iso.groups = {"alt.binaries.cd.image.linux", "alt.binaries.test"};
        iso.segments = {{1, 1024, "iso1@example"}, {2, 512, "iso2@example"}};
        test::NzbFileSpec notes;
        notes.subject = "Debian release notes";
        notes.date = 1600000000;
        notes.segments = {{1, 100, "notes@example"}};
        server.addNzb(test::MakeNzb({iso, notes}));
    }

    test::CliResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--profile", profile.path().string()});
        return test::RunCli(args);
    }

    void configure(const std::string& password) {
        auto set = cli({"set", "ServiceURL=" + server.url(), "Username=newcomer", "Password=" + password});
        ASSERT_EQ(set.exitCode, 0) << set.err;
    }

    test::IndexServer server;
    test::TempDir profile;
};

TEST_F(CliSearch, ANewcomerFindsTheFilesOfAnIndexedNzb) {
    configure("first password");
    auto login = cli({"login"});
    EXPECT_EQ(login.exitCode, 0) << login.err;

    auto search = cli({"search", "debian", "iso"});
    ASSERT_EQ(search.exitCode, 0) << search.err;
    EXPECT_EQ(search.out, "ID\tSubject\tGroup\tSize (KB)\tDate\tComplete\n"
                          "1\tDebian 12 netinst \"debian-12.iso\" yEnc\talt.binaries.cd.image.linux\t2\t"
                          "2023-11-14 22:13:20\tyes\n");

    auto both = cli({"search", "DEB"});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    EXPECT_NE(both.out.find("\tDebian release notes\talt.binaries.test\t1\t2020-09-13 12:26:40\tyes\n"),
              std::string::npos)
        << both.out;
}

TEST_F(CliSearch, ARefusedAccountStopsLoginAndSearchWithTheMessage) {
    configure("wrong password");
    for (const auto& args :
         {std::vector<std::string>{"login"}, std::vector<std::string>{"search", "debian"}}) {
        auto result = cli(args);
        EXPECT_EQ(result.exitCode, 1) << args[0];
        EXPECT_NE(result.err.find(kNotAuthenticated), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Debian"), std::string::npos);
    }
}

TEST_F(CliSearch, WithoutSettingsThereIsNoAccount) {
    auto result = cli({"login"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(kNotAuthenticated), std::string::npos) << result.err;
}

TEST_F(CliSearch, ASearchNeedsWords) {
    configure("first password");
    EXPECT_EQ(cli({"search"}).exitCode, 2);
    EXPECT_EQ(cli({"login", "extra"}).exitCode, 2);
}

TEST_F(CliSearch, QueueingAppendsOnlyTheResultsNotQueuedYet) {
    configure("first password");
    auto first = cli({"search", "--queue", "debian", "iso"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("\n1 queued, 0 already queued; 1 entries in "), std::string::npos) << first.out;

    // The second search finds both files; the one queued by the first is left out.
    auto second = cli({"search", "--queue", "debian"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("\n1 queued, 1 already queued; 2 entries in "), std::string::npos)
        << second.out;

    auto queue = cli({"queue"});
    ASSERT_EQ(queue.exitCode, 0) << queue.err;
    EXPECT_EQ(
        queue.out,
        "SubjectID\tSubject\tSize (KB)\tStatus\tFilename\tGroup\tSegments\n"
        "1\tDebian 12 netinst \"debian-12.iso\" yEnc\t2\tEnqueued\t???\talt.binaries.cd.image.linux\t-\n"
        "2\tDebian release notes\t1\tEnqueued\t???\talt.binaries.test\t-\n");

    auto again = cli({"search", "--queue", "debian"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("\n0 queued, 2 already queued; 2 entries in "), std::string::npos) << again.out;
}

TEST_F(CliSearch, AFailedSearchLeavesTheSavedQueueAlone) {
    configure("first password");
    ASSERT_EQ(cli({"search", "--queue", "notes"}).exitCode, 0);
    const auto before = test::ReadFileOrEmpty(profile.path() / "tarvik.DAT");
    server.removeUser("newcomer");
    auto refused = cli({"search", "--queue", "debian"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(test::ReadFileOrEmpty(profile.path() / "tarvik.DAT"), before);
}

} // namespace
} // namespace tarvik

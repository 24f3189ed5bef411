// tarvik-cli run as a user runs it: a real process on a real profile folder.
#include "core/Settings.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarvik {
namespace {

std::string iniValue(const std::string& ini, const std::string& key, std::size_t nth = 0) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= nth; ++i) {
        at = ini.find("\n" + key + "=", at == 0 ? 0 : at + 1);
        if (at == std::string::npos)
            return "<absent>";
    }
    auto start = at + key.size() + 2;
    auto end = ini.find_first_of("\r\n", start);
    return ini.substr(start, end - start);
}

TEST(CliSettings, SetStoresCredentialsEncipheredAndShowPrintsTheFieldsBack) {
    test::TempDir profile;
    auto set = test::RunCli({"--profile", profile.path().string(), "set", "Username=abcdefgh",
                             "Password=", "Server1Hostname=news.example", "Server1Connect=4"});
    ASSERT_EQ(set.exitCode, 0) << set.err;

    auto ini = test::ReadFileOrEmpty(profile / "tarvik.INI");
    EXPECT_EQ(iniValue("\n" + ini, "Username").size(), 24u) << ini;
    EXPECT_EQ(iniValue("\n" + ini, "Password").size(), 12u) << ini;
    EXPECT_EQ(ini.find("abcdefgh"), std::string::npos) << "the user name must not be stored in the clear";
    struct stat info {};
    ASSERT_EQ(::stat((profile / "tarvik.INI").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto show = test::RunCli({"--profile", profile.path().string(), "show"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    EXPECT_NE(show.out.find("Server1Hostname=news.example\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Server1Connect=4\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Username=********\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("Password=\n"), std::string::npos) << "an empty credential shows empty";
    EXPECT_NE(show.out.find("Server2Connect=1\n"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find("abcdefgh"), std::string::npos) << "credentials are masked";
}

TEST(CliSettings, ASecretCanComeFromStandardInput) {
    test::TempDir profile;
    auto set =
        test::RunCli({"--profile", profile.path().string(), "set", "Username=me", "--stdin", "Password"},
                     "a secret with blanks\r\n");
    ASSERT_EQ(set.exitCode, 0) << set.err;
    SettingsStore store(profile / "tarvik.INI");
    EXPECT_EQ(store.settings().Password, "a secret with blanks");
    EXPECT_EQ(store.settings().Username, "me");
    EXPECT_EQ(test::RunCli({"--profile", profile.path().string(), "set", "--stdin"}).exitCode, 2);
}

TEST(CliSettings, BadFieldsAreRefusedAndNothingIsWritten) {
    test::TempDir profile;
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"NoSuchField=1"}, std::vector<std::string>{"Server1Connect=many"},
          std::vector<std::string>{"Server1Hostname"},
          std::vector<std::string>{"Username=ok", "WindowTop=x"}}) {
        std::vector<std::string> args = {"--profile", profile.path().string(), "set"};
        args.insert(args.end(), bad.begin(), bad.end());
        auto result = test::RunCli(args);
        EXPECT_EQ(result.exitCode, 2) << bad.back();
        EXPECT_FALSE(result.err.empty());
        EXPECT_FALSE(std::filesystem::exists(profile / "tarvik.INI")) << bad.back();
    }
}

TEST(CliSettings, HelpListsTheCommands) {
    auto help = test::RunCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("set Field=Value"), std::string::npos) << help.out;
    EXPECT_EQ(test::RunCli({"frobnicate"}).exitCode, 2);
}

} // namespace
} // namespace tarvik

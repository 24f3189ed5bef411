// tarvik-cli run as a user runs it: a real process on a real profile folder.
#include "core/settings/Settings.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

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

TEST(CliSettings, AnIndexerIsSetWithItsKindAndKeyAndTheKeysAreMasked) {
    test::TempDir profile;
    const std::string key = "0123456789abcdef0123456789abcdef";
    auto set = test::RunCli({"--profile", profile.path().string(), "set", "ServiceKind=newznab",
                             "ServiceURL=http://127.0.0.1:1", "ApiKey=" + key,
                             "Indexer2URL=https://second.example", "Indexer2ApiKey=second-key"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    const auto ini = test::ReadFileOrEmpty(profile / "tarvik.INI");
    for (const std::string& secret : {key, std::string("second-key")})
        EXPECT_EQ(ini.find(secret), std::string::npos) << "an API key must not be stored in the clear";

    auto show = test::RunCli({"--profile", profile.path().string(), "show"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    for (const char* line :
         {"ServiceKind=newznab\n", "ApiKey=********\n", "Indexer2URL=https://second.example\n",
          "Indexer2ApiKey=********\n", "Indexer3ApiKey=\n"})
        EXPECT_NE(show.out.find(line), std::string::npos) << line << show.out;
    EXPECT_EQ(show.out.find(key), std::string::npos) << show.out;

    auto bad = test::RunCli({"--profile", profile.path().string(), "set", "ServiceKind=nzb"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("tarvik or newznab"), std::string::npos) << bad.err;
    EXPECT_EQ(SettingsStore(profile / "tarvik.INI").settings().ServiceKind, "newznab");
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

// A hand-edited file with values that cannot be used: `set` still writes the fields it is given and
// leaves those values as they are, `show` prints what is in effect, and a field set explicitly
// replaces its value even with the default.
TEST(CliSettings, SetWorksOnAFileWithValuesThatCannotBeUsed) {
    test::TempDir profile;
    const std::string foreignUser = SettingsCipher("the pass phrase of another build").encipher("member");
    const std::vector<std::string> unusable = {
        "Username=" + foreignUser,
        "WindowHeight=-20",
        std::string("Hostname=news\0example", 21),
        "Connect=100",
        "Port=0",
        "Hostname=lone\rcr",
    };
    const std::string original = "[TarvikSettings]\n" + unusable[0] + "\n" + unusable[1] +
                                 "\n[NewsgroupServer1]\n" + unusable[2] + "\n" + unusable[3] + "\n" +
                                 unusable[4] + "\n[NewsgroupServer2]\n" + unusable[5] + "\n";
    auto ini = profile.write("tarvik.INI", original);
    const auto dir = profile.path().string();

    auto set = test::RunCli({"--profile", dir, "set", "Server3Hostname=third.example"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    auto text = "\n" + test::ReadFileOrEmpty(ini);
    for (const auto& line : unusable)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << "kept: " << line << "\n" << text;
    EXPECT_EQ(iniValue(text, "Hostname", 2), "third.example") << text;

    auto show = test::RunCli({"--profile", dir, "show"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    for (const char* effective :
         {"\nUsername=\n", "\nWindowHeight=580\n", "\nServer1Hostname=\n", "\nServer1Connect=1\n",
          "\nServer1Port=119\n", "\nServer2Hostname=\n", "\nServer3Hostname=third.example\n"})
        EXPECT_NE(show.out.find(effective), std::string::npos) << effective << " in\n" << show.out;
    EXPECT_NE(show.out.find("Server1Connect"), show.out.rfind("Server1Connect"))
        << "the unusable fields are named in a note: " << show.out;

    set = test::RunCli({"--profile", dir, "set", "Server1Connect=1", "WindowHeight=600"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    text = "\n" + test::ReadFileOrEmpty(ini);
    EXPECT_EQ(iniValue(text, "Connect"), "1") << text;
    EXPECT_EQ(iniValue(text, "WindowHeight"), "600") << text;
    EXPECT_NE(text.find("\n" + unusable[0] + "\n"), std::string::npos) << text;
}

// A CA file that is not there would only show up as a failed TLS handshake at the next download:
// `set` refuses it as the settings dialog does, and stores a relative one as the full path it
// names where `set` runs.
TEST(CliSettings, ACaFileThatIsNotThereIsRefusedAndNothingIsStored) {
    test::TempDir root;
    const auto pem = root.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
    std::filesystem::create_directories(root / "folder");
    std::filesystem::create_symlink(root / "gone.pem", root / "dangling.pem");
    struct Case {
        std::string field;
        std::string value;
        std::string stored; // empty with `refused`
        bool refused;
    };
    const std::vector<Case> cases = {
        {"Server1CAFile", "/nonexistent", "", true},
        {"Server2CAFile", (root / "folder").string(), "", true},
        {"Server3CAFile", (root / "dangling.pem").string(), "", true},
        {"Server1CAFile", "missing.pem", "", true},
        {"Server1CAFile", pem.string(), pem.string(), false},
        {"Server3CAFile", "ca.pem", pem.string(), false},
        {"Server2CAFile", "", "", false},
    };
    const auto startedIn = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + "=" + c.value);
        test::TempDir profile;
        auto set = test::RunCli({"--profile", profile.path().string(), "set", "Server1Hostname=news.example",
                                 c.field + "=" + c.value});
        if (c.refused) {
            EXPECT_EQ(set.exitCode, 2);
            const std::string server(1, c.field[6]);
            EXPECT_NE(set.err.find("The CA file of server " + server + " does not exist"), std::string::npos)
                << set.err;
            EXPECT_FALSE(std::filesystem::exists(profile / "tarvik.INI")) << "nothing is stored";
        } else {
            ASSERT_EQ(set.exitCode, 0) << set.err;
            const int server = c.field[6] - '0';
            EXPECT_EQ(SettingsStore(profile / "tarvik.INI").settings().Servers[server - 1].CAFile, c.stored);
        }
    }
    std::filesystem::current_path(startedIn);
}

TEST(CliSettings, HelpListsTheCommands) {
    auto help = test::RunCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("set Field=Value"), std::string::npos) << help.out;
    EXPECT_EQ(test::RunCli({"frobnicate"}).exitCode, 2);
    // One fixed order, whatever order the command files were linked in.
    std::size_t previous = 0;
    for (const char* name : {"\n  set ", "\n  show ", "\n  import ", "\n  queue ", "\n  decode ", "\n  get ",
                             "\n  download ", "\n  login ", "\n  search "}) {
        const auto at = help.out.find(name);
        ASSERT_NE(at, std::string::npos) << name << "\n" << help.out;
        EXPECT_GT(at, previous) << name << "\n" << help.out;
        previous = at;
    }
}

} // namespace
} // namespace tarvik

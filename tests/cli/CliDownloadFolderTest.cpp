// `tarvik-cli set DownloadDirectory=...` takes only a folder that is there (or empty, the default
// folder): the engine would otherwise put the downloads elsewhere without a word.
#include "core/settings/Settings.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(CliDownloadFolder, SetRefusesAFolderThatIsNotThereAndStoresNothing) {
    test::TempDir root;
    const auto existing = root / "downloads";
    std::filesystem::create_directories(existing);
    const auto plainFile = root.write("a file", "not a folder");
    std::filesystem::create_directory_symlink(existing, root / "link to downloads");
    std::filesystem::create_directory_symlink(root / "gone", root / "dangling link");

    struct Case {
        std::string value;
        std::string stored;  // empty with `refusal`: nothing is written
        std::string refusal; // the words of the message, after the quoted folder
    };
    const std::vector<Case> cases = {
        {existing.string(), existing.string(), ""},
        {existing.string() + "/", existing.string(), ""},
        {(root / "link to downloads").string(), (root / "link to downloads").string(), ""},
        {"", "", ""}, // the default folder
        {(root / "missing").string(), "", " does not exist"},
        {(root / "missing" / "deeper").string(), "", " does not exist"},
        {(root / "dangling link").string(), "", " does not exist"},
        {plainFile.string(), "", " is not a folder"},
        {(plainFile / "below").string(), "", " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::TempDir profile;
        // An earlier value stays when the new one is refused; the other fields given stay unwritten.
        auto earlier = test::RunCli(
            {"--profile", profile.path().string(), "set", "DownloadDirectory=" + existing.string()});
        ASSERT_EQ(earlier.exitCode, 0) << earlier.err;
        const auto before = test::ReadFileOrEmpty(profile / "tarvik.INI");

        auto set = test::RunCli({"--profile", profile.path().string(), "set", "Server1Hostname=news.example",
                                 "DownloadDirectory=" + c.value});
        if (c.refusal.empty()) {
            EXPECT_EQ(set.exitCode, 0) << set.err;
            SettingsStore store(profile / "tarvik.INI");
            EXPECT_EQ(store.settings().DownloadDirectory, c.stored);
            EXPECT_EQ(store.settings().Servers[0].Hostname, "news.example");
        } else {
            EXPECT_EQ(set.exitCode, 2);
            auto folder = WithoutTrailingSeparator(c.value);
            EXPECT_NE(set.err.find("The download directory \"" + folder + "\"" + c.refusal),
                      std::string::npos)
                << set.err;
            EXPECT_EQ(test::ReadFileOrEmpty(profile / "tarvik.INI"), before) << "nothing is stored";
        }
    }
}

TEST(CliDownloadFolder, AFolderFromStandardInputIsCheckedAlike) {
    test::TempDir root;
    auto refused = test::RunCli({"--profile", root.path().string(), "set", "--stdin", "DownloadDirectory"},
                                (root / "missing").string() + "\n");
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find((root / "missing").string()), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(root / "tarvik.INI"));

    auto taken = test::RunCli({"--profile", root.path().string(), "set", "--stdin", "DownloadDirectory"},
                              root.path().string() + "\n");
    ASSERT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_EQ(SettingsStore(root / "tarvik.INI").settings().DownloadDirectory, root.path().string());
}

// The window and the engine run from anywhere later: a relative folder is stored as the full path
// it names where `set` ran, and checked as that.
TEST(CliDownloadFolder, ARelativeFolderIsStoredAsTheFullPathItNamesWhereSetRuns) {
    test::TempDir root;
    std::filesystem::create_directories(root / "downloads");
    const auto startedIn = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    struct Case {
        std::string value;
        std::string stored; // empty: refused with `refusal`
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"downloads", (root / "downloads").string(), ""},
        {"./downloads/../downloads/", (root / "downloads").string(), ""},
        {"missing", "", "The download directory \"" + (root / "missing").string() + "\" does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        test::TempDir profile;
        auto set =
            test::RunCli({"--profile", profile.path().string(), "set", "DownloadDirectory=" + c.value});
        if (c.refusal.empty()) {
            EXPECT_EQ(set.exitCode, 0) << set.err;
            EXPECT_EQ(SettingsStore(profile / "tarvik.INI").settings().DownloadDirectory, c.stored);
        } else {
            EXPECT_EQ(set.exitCode, 2);
            EXPECT_NE(set.err.find(c.refusal), std::string::npos) << set.err;
            EXPECT_FALSE(std::filesystem::exists(profile / "tarvik.INI"));
        }
    }
    std::filesystem::current_path(startedIn);
}

} // namespace
} // namespace tarvik

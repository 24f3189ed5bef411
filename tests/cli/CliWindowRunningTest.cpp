// tarvik-cli and a second start of the program while a window has the profile open: the real
// window (offscreen) in a process of its own, the real programs beside it.
#include "core/settings/Settings.h"
#include "core/tables/QueueFile.h"
#include "desktop/OpenRequestChannel.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAccount = "reader";
const std::string kPassword = "open sesame";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string nzbText(long long date) {
    return "<?xml version=\"1.0\"?>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n"
           " <file poster=\"p\" date=\"" +
           std::to_string(date) + "\" subject=\"file " + std::to_string(date) +
           "\">\n  <groups><group>alt.binaries.test</group></groups>\n"
           "  <segments><segment bytes=\"1000\" number=\"1\">one." +
           std::to_string(date) + "@example</segment></segments>\n </file>\n</nzb>\n";
}

// The window program, started without a display, stopped at the end of the test.
class WindowProcess {
public:
    explicit WindowProcess(const std::vector<std::string>& args) {
        std::vector<std::string> copies{test::BuiltProgram("src/tarvik")};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~WindowProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

template <typename Condition> bool waitUntil(Condition condition, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class CliWindowRunning : public ::testing::Test {
protected:
    void SetUp() override {
        service.addUser(kAccount, kPassword);
        test::WriteClientSettings(profile.path() / "tarvik.INI", service.url(), kAccount, kPassword);
        fs::create_directories(downloads());
        SettingsStore store(profile.path() / "tarvik.INI");
        store.settings().DownloadDirectory = downloads().string();
        store.SaveSettings();
        address = OpenRequestAddressOf(profile.path());
    }
    fs::path downloads() const { return profile / "downloads"; }
    fs::path nzb(long long date) const { return files.write(std::to_string(date) + ".nzb", nzbText(date)); }
    bool windowListens() const { return WindowLock::IsHeld(address.lock) && fs::exists(address.socket); }
    std::vector<std::string> savedIds() const {
        QueueTable queue;
        try {
            LoadQueueFile(profile / "tarvik.DAT", queue);
        } catch (const std::exception&) {
            return {};
        }
        std::vector<std::string> ids;
        for (const auto& row : queue.rows())
            ids.push_back(row.record.SubjectID);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    test::CliResult cli(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--profile", profile.path().string()});
        return test::RunCli(args);
    }
    test::CliResult secondStart(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--profile", profile.path().string()});
        return test::RunProgram(test::BuiltProgram("src/tarvik"), args);
    }

    test::IndexServer service;
    test::TempDir profile;
    test::TempDir files;
    OpenRequestAddress address;
};

TEST_F(CliWindowRunning, FilesOfEveryWayInEndInTheWindowsQueue) {
    // No window yet: this start becomes the window and imports its file after its start-up.
    WindowProcess window({"--profile", profile.path().string(), nzb(5100).string()});
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(waitUntil([&] { return windowListens(); })) << "the window never listened";

    auto handed = secondStart({nzb(5200).string()});
    EXPECT_EQ(handed.exitCode, 0) << handed.err;

    auto imported = cli({"import", nzb(5300).string()});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_TRUE(contains(imported.out, "5300.nzb: handed to the window")) << imported.out;

    const std::vector<std::string> all{"5100", "5200", "5300"};
    EXPECT_TRUE(waitUntil([&] { return savedIds() == all; }))
        << "the window's saved queue never held all three";
    for (long long date : {5100, 5200, 5300})
        EXPECT_TRUE(fs::exists(files / (std::to_string(date) + ".nzb"))) << "the opened file stays";
    EXPECT_TRUE(fs::is_empty(downloads())) << "the copies are gone";
}

TEST_F(CliWindowRunning, DownloadsAreRefusedAndOnlyNzbFilesAreHandedOver) {
    WindowProcess window({"--profile", profile.path().string()});
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(waitUntil([&] { return windowListens(); }));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"download"}, std::vector<std::string>{"get", nzb(6100).string()},
          std::vector<std::string>{"search", "--queue", "some words"}}) {
        auto refused = cli(args);
        EXPECT_EQ(refused.exitCode, 1) << args[0];
        EXPECT_TRUE(contains(refused.err, "the window has the download queue of this profile open"))
            << refused.err;
    }
    auto notNzb =
        cli({"import", files.write("list.xml", nzbText(6200)).string(), (files / "gone.nzb").string()});
    EXPECT_EQ(notNzb.exitCode, 1);
    EXPECT_TRUE(contains(notNzb.err, "list.xml: not handed to the window")) << notNzb.err;
    EXPECT_TRUE(contains(notNzb.err, "gone.nzb: File not found!")) << notNzb.err;

    // A second start without files only calls the window to the front.
    auto front = secondStart({});
    EXPECT_EQ(front.exitCode, 0) << front.err;
    std::this_thread::sleep_for(4s); // longer than the window waits before it saves a change
    EXPECT_FALSE(fs::exists(profile / "tarvik.DAT"));
}

// Sets environment variables for the programs a test starts, and puts them back afterwards.
class EnvironmentOverride {
public:
    void set(const char* variable, const std::optional<std::string>& value) {
        if (!saved_.count(variable)) {
            const char* old = std::getenv(variable);
            saved_[variable] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(variable, value);
    }
    ~EnvironmentOverride() {
        for (const auto& [variable, value] : saved_)
            apply(variable.c_str(), value);
    }

private:
    static void apply(const char* variable, const std::optional<std::string>& value) {
        if (value)
            ::setenv(variable, value->c_str(), 1);
        else
            ::unsetenv(variable);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The window runs in a desktop session; tarvik-cli comes from cron (no runtime folder) or a shell
// with a temporary folder of its own. Whatever the environment, the command finds the window: its
// files go to the window, and it never runs the window's queue beside it.
TEST_F(CliWindowRunning, CommandsFromAnotherEnvironmentMeetTheWindow) {
    EnvironmentOverride environment;
    test::TempDir runtime;
    test::TempDir otherTmp;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    environment.set("XDG_RUNTIME_DIR", runtime.path().string());
    WindowProcess window({"--profile", profile.path().string()});
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(waitUntil([&] {
        return WindowLock::IsHeld(address.lock) && WindowLock::AnnouncedSocket(address.lock);
    })) << "the window never listened";

    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        std::optional<std::string> tmp;
    };
    const std::vector<Case> cases = {
        {"the window's environment", runtime.path().string(), std::nullopt},
        {"cron: no runtime folder", std::nullopt, std::nullopt},
        {"another TMPDIR", std::nullopt, otherTmp.path().string()},
    };
    std::vector<std::string> handed;
    long long date = 8100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("XDG_RUNTIME_DIR", c.runtime);
        environment.set("TMPDIR", c.tmp);
        auto imported = cli({"import", nzb(date).string()});
        EXPECT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_TRUE(contains(imported.out, std::to_string(date) + ".nzb: handed to the window"))
            << imported.out;
        handed.push_back(std::to_string(date++));
        auto refused = cli({"download"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(contains(refused.err, "the window has the download queue of this profile open"))
            << refused.err;
    }
    EXPECT_TRUE(waitUntil([&] { return savedIds() == handed; })) << "the window's saved queue lost a file";
}

// A window that is closing no longer takes files but owns the profile until its queue is written;
// an import meanwhile waits for it and then writes the queue file itself.
TEST_F(CliWindowRunning, AnImportWhileTheWindowClosesEndsInTheQueueFile) {
    auto closing = WindowLock::TryAcquire(address.lock);
    ASSERT_TRUE(closing);
    auto import = std::async(std::launch::async, [&] { return cli({"import", nzb(9100).string()}); });
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(savedIds().empty()) << "written while the window still owned the profile";
    closing.reset();
    auto imported = import.get();
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_TRUE(contains(imported.out, "9100.nzb: Import Successful!")) << imported.out;
    EXPECT_EQ(savedIds(), std::vector<std::string>{"9100"});
}

TEST_F(CliWindowRunning, WithoutAWindowTheCommandsWorkOnTheQueueFile) {
    auto imported = cli({"import", nzb(7100).string()});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_FALSE(contains(imported.out, "handed to the window")) << imported.out;
    EXPECT_EQ(savedIds(), std::vector<std::string>{"7100"});
    EXPECT_FALSE(WindowLock::IsHeld(address.lock)) << "the command let go of the profile";
}

} // namespace
} // namespace tarvik

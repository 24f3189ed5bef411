// The window as the program it is: started on a profile with "--download", killed with SIGKILL
// while it downloads, and started again on the same profile, against a news server and an index
// service on loopback.
#include "core/settings/Settings.h"
#include "desktop/OpenRequestChannel.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kGroup = "alt.binaries.test";

// A started `tarvik`, killed with SIGKILL when the test lets go of it.
class WindowProcess {
public:
    explicit WindowProcess(const std::vector<std::string>& args) {
        std::vector<std::string> copies{BuiltProgram("src/tarvik")};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~WindowProcess() { kill(); }
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Whether it still runs; once it has ended, its wait status is kept.
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }
    // Kills it and waits for its end; true when it was still running.
    bool kill() {
        if (!running())
            return false;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return true;
    }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

// Polls `done` until it holds or `limit` has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(WindowRestartTest, AWindowKilledMidDownloadLeavesNothingThatStopsTheNextStart) {
    TempDir dir;
    const fs::path profile = dir / "profile";
    const fs::path downloads = dir / "downloads";
    fs::create_directories(profile);
    fs::create_directories(downloads);
    IndexServer service;
    service.addUser("restart", "restart-password");
    WriteClientSettings(profile / "tarvik.INI", service.url(), "restart", "restart-password");
    NntpTestServer news;
    news.addGroup(kGroup);
    {
        SettingsStore store(profile / "tarvik.INI");
        store.settings().DownloadDirectory = downloads.string();
        auto& server = store.settings().Servers[0];
        server.Hostname = news.host();
        server.Port = news.port();
        server.Connect = 2;
        store.SaveSettings();
    }
    const std::string original = RandomBytes(200'000, 18);
    const auto nzb = dir.write("post.nzb", MakeNzb({news.postFile(kGroup, "restart.bin", original, 50'000)}));
    ASSERT_EQ(RunCli({"--profile", profile.string(), "import", nzb.string()}).exitCode, 0);
    const auto address = OpenRequestAddressOf(profile);
    const std::vector<std::string> args{"--profile", profile.string(), "--download"};

    // Bodies trickle in, so that the window is in the middle of them when it is killed.
    news.setBodyPace(1000, 50ms);
    {
        WindowProcess first(args);
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(waitUntil([&] { return news.openConnectionCount() > 0 || !first.running(); }))
            << "the window never asked the news server for anything";
        ASSERT_TRUE(first.kill()) << "the window ended by itself, wait status " << first.status();
    }
    // What the killed window left: the socket file, and a lock file nobody holds any more.
    EXPECT_TRUE(fs::exists(address.socket));
    EXPECT_FALSE(WindowLock::IsHeld(address.lock));

    news.setBodyPace(0, 0ms);
    WindowProcess second(args);
    ASSERT_TRUE(second.started());
    // The new start owns the profile: it listens on the socket and a later start hands over to it.
    EXPECT_TRUE(waitUntil([&] { return SendOpenRequest(address.socket, "") == HandOverResult::Delivered; }));
    EXPECT_TRUE(second.running()) << "wait status " << second.status();
    const auto made = downloads / kGroup / "restart.bin";
    EXPECT_TRUE(waitUntil([&] {
        auto queue = RunCli({"--profile", profile.string(), "queue"});
        return queue.exitCode == 0 && queue.out.find("\tComplete\t") != std::string::npos;
    })) << "the saved queue never showed the entry Complete";
    EXPECT_TRUE(ReadFileOrEmpty(made) == original) << "the file is not byte-exact";
    EXPECT_TRUE(second.kill());

    // Nothing but the file is left in the download folder.
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(downloads))
        if (entry.is_regular_file())
            left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{made});
}

} // namespace
} // namespace tarvik::test

// Real posts on a real news server: INN on loopback (scripts/start-inn.sh), files yEnc-encoded by
// an encoder that is not ours (scripts/post-to-news.py), the index service, and tarvik-cli or the
// engine fetching them back byte for byte.
#include "core/BackgroundThreads.h"
#include "core/Settings.h"
#include "download/DownloadManager.h"
#include "search/SearchThread.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

constexpr int InnReaderPort = 119;      // anonymous, may post
constexpr int InnAuthReaderPort = 1119; // asks for AUTHINFO
const std::string InnUser = "tarvik";
const std::string InnPassword = "tarvik-secret";
const std::string Group = "alt.binaries.tarvik";

bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!listening(InnReaderPort) || !listening(InnAuthReaderPort)) {
            if (std::getenv("TARVIK_REQUIRE_INN"))
                FAIL() << "INN is not running on loopback (scripts/start-inn.sh)";
            GTEST_SKIP() << "INN is not running on loopback (scripts/start-inn.sh starts it)";
        }
        auto posted =
            RunProgram("/usr/bin/python3", {std::string(TARVIK_SOURCE_DIR) + "/scripts/post-to-news.py",
                                            "--out", posts.path().string(), "--files", "3", "--size",
                                            "2500000", "--port", std::to_string(InnReaderPort)});
        ASSERT_EQ(posted.exitCode, 0) << posted.err;
        nzb = posts / "post.nzb";

        service.addUser("reader", "reader-password");
        WriteClientSettings(profile / "tarvik.INI", service.url(), "reader", "reader-password");
        SettingsStore store(profile / "tarvik.INI");
        auto& server = store.settings().Servers[0];
        server.Hostname = "127.0.0.1";
        server.Port = InnAuthReaderPort;
        server.Auth = true;
        server.Username = InnUser;
        server.Password = InnPassword;
        server.Connect = 4;
        store.SaveSettings();
    }

    // Every posted original against the file of the same name in `folder`.
    void expectOriginalsIn(const std::filesystem::path& folder) {
        int compared = 0;
        for (const auto& original : std::filesystem::directory_iterator(posts / "originals")) {
            auto name = original.path().filename();
            EXPECT_EQ(ReadFileOrEmpty(folder / name), ReadFileOrEmpty(original.path())) << name;
            ++compared;
        }
        EXPECT_EQ(compared, 3);
    }

    TempDir posts;
    TempDir profile;
    std::filesystem::path nzb;
    IndexServer service;
};

TEST_F(EndToEnd, GetDownloadsEveryFileOfAnNzbByteForByte) {
    auto out = profile / "out";
    auto get = RunCli({"--profile", profile.path().string(), "get", "-o", out.string(), nzb.string()});
    ASSERT_EQ(get.exitCode, 0) << get.out << get.err;
    EXPECT_NE(get.out.find("Complete\t"), std::string::npos) << get.out;
    expectOriginalsIn(out / Group);
    EXPECT_FALSE(std::filesystem::exists(out / "PartialDownloads" / "1")) << "part files are removed";

    // The saved queue now holds the finished entries; downloading it again has nothing to do.
    auto again = RunCli({"--profile", profile.path().string(), "download", "-o", out.string()});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
}

TEST_F(EndToEnd, ASearchQueuedEntryDownloadsThroughTheServicesSegmentList) {
    service.run({"add-nzb", nzb.string()});
    QueueTable queue;
    ResultTable results;
    auto dispatcher = std::make_shared<EventLoopDispatcher>();
    auto& ui = *dispatcher;
    bool searched = false;
    TSearchThread::Arguments search;
    search.SearchText = "tarvik-test";
    search.ResultTable = &results;
    search.QueueTable = &queue;
    search.AutoDownload = true;
    search.SettingsFile = profile / "tarvik.INI";
    search.Ui = dispatcher;
    search.OnFinished = [&](TSearchThread&) { searched = true; };
    auto worker = TSearchThread::Start(search);
    ASSERT_TRUE(ui.runUntil([&] { return searched; }, 30s));
    ASSERT_GE(queue.count(), 3u) << worker->FailureText();
    for (const auto& row : queue.rows())
        EXPECT_TRUE(row.record.ImportFile.empty());

    auto out = profile / "search-out";
    bool ended = false;
    DownloadManagerConfig config;
    config.queue = &queue;
    config.ui = dispatcher;
    config.settingsFile = profile / "tarvik.INI";
    config.downloadFolder = out;
    config.fallbackDownloadFolder = profile.path();
    config.onTerminated = [&] { ended = true; };
    std::filesystem::create_directories(out);
    auto manager = TDownloadManager::Start(config);
    bool done = ui.runUntil(
        [&] {
            return manager->RunningWorkers() == 0 &&
                   queue.countWhere(QueueRecord::fStatus, std::string("Complete")) == queue.count();
        },
        120s);
    manager->Terminate();
    ui.runUntil([&] { return ended && BackgroundThreads::count() == 0; }, 30s);
    ASSERT_TRUE(done) << queue.at(0).Status;
    for (const auto& row : queue.rows())
        EXPECT_EQ(row.record.Status, "Complete");
    // Only the files of this run: the service may know files of earlier runs too.
    expectOriginalsIn(out / Group);
}

} // namespace
} // namespace tarvik::test

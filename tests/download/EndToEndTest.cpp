// Real posts on a real news server: INN on loopback (scripts/start-inn.sh), files yEnc-encoded by
// an encoder that is not ours (scripts/post-to-news.py), the index service, and tarvik-cli or the
// engine fetching them back byte for byte.
#include "core/threads/BackgroundThreads.h"
#include "download/DownloadManager.h"
#include "search/SearchThread.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/LocalInn.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TARVIK_REQUIRE_LOCAL_INN();
        const auto failed = PostFilesToLocalInn(posts.path(), 3, 2500000);
        ASSERT_EQ(failed, "");
        nzb = posts / "post.nzb";

        service.addUser("reader", "reader-password");
        WriteClientSettings(profile / "tarvik.INI", service.url(), "reader", "reader-password");
        UseLocalInn(profile / "tarvik.INI", 4);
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
    expectOriginalsIn(out / InnGroup);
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
    expectOriginalsIn(out / InnGroup);
}

} // namespace
} // namespace tarvik::test

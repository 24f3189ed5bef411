// The Download Area when the download folder lies on a disk without room for the queue: a small
// tmpfs of its own (skipped where nothing may be mounted).
#include "GuiTestSupport.h"

#include "core/settings/Settings.h"
#include "core/threads/BackgroundThreads.h"
#include "support/NntpTestServer.h"
#include "support/SmallDisk.h"
#include "support/YEncPost.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace tarvik::test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kGroup = "alt.binaries.test";

class DiskFullWindowTest : public WindowTest {
protected:
    void SetUp() override {
        TARVIK_REQUIRE_SMALL_DISK(disk_);
        server_.addGroup(kGroup);
        useNewsServer(server_.host(), server_.port(), downloads_);
        engineManager_ = true;
        open(true);
    }
    void TearDown() override {
        closeWindow();
        EXPECT_TRUE(BackgroundThreads::waitForAll(std::chrono::seconds(10)));
    }

    NntpTestServer server_;
    std::filesystem::path downloads_ = dir_ / "downloads";
    SmallDisk disk_{downloads_, 6 * kMiB};
};

TEST_F(DiskFullWindowTest, TheStatusLineSaysHowMuchRoomIsMissingAndDownloadGoesOnOnceThereIsRoom) {
    disk_.fill("filler", 4 * kMiB);
    const std::string original = RandomBytes(2'500'000, 71);
    const auto nzb = dir_.write("big.nzb", MakeNzb({server_.postFile(kGroup, "big.bin", original, 250'000)}));
    window_->ImportNzbFile(nzb.string());
    ASSERT_EQ(window_->queueTable().count(), 1u);

    click("DownloadSpeedButton");
    auto* line = find<QLabel>("StatusBar2");
    ASSERT_TRUE(runUntil([&] { return window_->downloadManager() == nullptr; }))
        << "the manager holds and ends";
    EXPECT_TRUE(line->text().startsWith("Disk full: ")) << line->text().toStdString();
    EXPECT_TRUE(line->text().endsWith(QString::fromStdString(" MB more needed in " + downloads_.string())))
        << line->text().toStdString();
    EXPECT_EQ(window_->queueTable().at(0).Status, "Enqueued");
    EXPECT_EQ(server_.commandCount("BODY"), 0) << "nothing was fetched that would not fit";

    std::filesystem::remove(downloads_ / "filler");
    click("DownloadSpeedButton");
    ASSERT_TRUE(runUntil([&] { return window_->queueTable().at(0).Status == "Complete"; }))
        << window_->queueTable().at(0).Status;
    EXPECT_EQ(ReadFileOrEmpty(downloads_ / kGroup / "big.bin"), original);
}

} // namespace
} // namespace tarvik::test

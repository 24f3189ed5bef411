// Downloads into a disk that runs full: a small tmpfs of its own (skipped where nothing may be
// mounted). The manager holds the entries with what they wrote and says how much room is missing;
// no file is left under its name unless whole; once there is room, the next run finishes them,
// fetching only what was not kept.
#include "DownloadFixture.h"

#include "core/tables/QueueStatus.h"
#include "download/DiskRoom.h"
#include "download/InPlaceStore.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/LocalInn.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

namespace tarvik::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kGroup = "alt.binaries.test";

class FullDisk : public DownloadFixture {
protected:
    void SetUp() override {
        TARVIK_REQUIRE_SMALL_DISK(disk);
        configureServer(0, 2);
    }
    void TearDown() override {
        if (manager)
            stopManager();
    }

    // A file posted in articles of 64 KiB; its row lists `listedKilobytes` as its size.
    PostedFile post(const std::string& prefix, std::size_t bytes, std::int64_t listedKilobytes) {
        PostedFile file{
            prefix + ".bin", RandomBytes(bytes, static_cast<std::uint32_t>(bytes + prefix.size())), {}};
        file.ids = servers[0]->postFile(kGroup, file.name, file.data, kArticleBytes).messageIds();
        addNzbRow(prefix, kGroup, file.ids);
        queue.setField(*queue.locate(QueueRecord::fSubjectID, prefix), QueueRecord::fFileSize,
                       listedKilobytes);
        return file;
    }
    int bodyRequests(const std::string& messageId) {
        auto commands = servers[0]->commands();
        return static_cast<int>(std::count(commands.begin(), commands.end(), "BODY <" + messageId + ">"));
    }
    std::filesystem::path partFolder(const std::string& subjectId) {
        return downloads / "PartialDownloads" / subjectId;
    }
    // A file under its final name is the whole file; none is fine too.
    void expectNoneOrWhole(const PostedFile& file) {
        const auto path = downloads / kGroup / file.name;
        if (std::filesystem::exists(path)) {
            EXPECT_TRUE(ReadFileOrEmpty(path) == file.data)
                << file.name << " is under its name but not whole";
        }
    }

    static constexpr std::size_t kArticleBytes = 64 * 1024;
    SmallDisk disk{downloads, 8 * kMiB};
};

TEST_F(FullDisk, AWriteThatFindsTheDiskFullHoldsTheEntriesWithWhatTheyWroteAndRoomLetsThemFinish) {
    // The rows' sizes are the NZB's word, and here it says 1 KB: the room check lets both start,
    // and the disk, 4 MiB free, fills while they fetch their 5 MiB.
    disk.fill("filler", 4 * kMiB);
    const PostedFile files[] = {post("a", 3 * kMiB, 1), post("b", 2 * kMiB, 1)};
    startManager();
    ASSERT_TRUE(runUntil([&] { return managerEnded; }, 30s)) << "the manager holds and ends";

    ASSERT_EQ(diskFull.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        diskFull[0],
        std::regex("Disk full: [0-9]+\\.[0-9] [KM]B more needed in " +
                   std::regex_replace(downloads.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&"))))
        << diskFull[0];
    std::vector<std::string> kept;
    int held = 0;
    for (const auto& file : files) {
        const auto prefix = file.name.substr(0, 1);
        const auto& status = row(prefix).Status;
        EXPECT_TRUE(status == "Enqueued" || status == "Complete") << prefix << ": " << status;
        held += status == "Enqueued";
        expectNoneOrWhole(file);
        if (status == "Enqueued") {
            auto store = InPlaceStore::Open(partFolder(prefix));
            for (const auto& id : file.ids)
                if (store->Holds(id))
                    kept.push_back(id);
        }
    }
    EXPECT_GE(held, 1);
    EXPECT_FALSE(kept.empty()) << "the articles in place are kept";
    // Nothing that was written is deleted: the disk stays as full as the download left it.
    EXPECT_LT(disk.freeBytes(), kMiB);

    std::filesystem::remove(downloads / "filler");
    startManager();
    ASSERT_TRUE(runUntil(
        [&] {
            return manager->RunningWorkers() == 0 && row("a").Status == "Complete" &&
                   row("b").Status == "Complete";
        },
        30s))
        << row("a").Status << " / " << row("b").Status << " " << (diskFull.size() > 1 ? diskFull.back() : "");
    for (const auto& file : files)
        EXPECT_TRUE(arrivedWhole(kGroup, file)) << file.name;
    for (const auto& id : kept)
        EXPECT_EQ(bodyRequests(id), 1) << id << " was kept, and is not fetched again";
    EXPECT_FALSE(std::filesystem::exists(downloads / "PartialDownloads" / "a"));
}

TEST_F(FullDisk, AnEntryTheDiskHasNoRoomForIsNotStarted) {
    disk.fill("filler", 6 * kMiB);
    const auto file = post("c", 2 * kMiB, 2048);
    const auto before = disk.freeBytes();
    startManager();
    ASSERT_TRUE(runUntil([&] { return managerEnded; }));
    const RoomShortage expected{2 * kMiB + RoomMargin(2 * kMiB) - before, downloads};
    EXPECT_EQ(diskFull, std::vector<std::string>{DiskFullText(expected)});
    EXPECT_EQ(row("c").Status, "Enqueued");
    EXPECT_EQ(servers[0]->commandCount("BODY"), 0);
    EXPECT_FALSE(std::filesystem::exists(partFolder("c")));

    std::filesystem::remove(downloads / "filler");
    startManager();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 0 && row("c").Status == "Complete"; }));
    EXPECT_TRUE(arrivedWhole(kGroup, file));
}

// Room for one entry at a time: the second waits while the first runs, then goes, and the disk is
// never called full.
TEST_F(FullDisk, AnEntryWaitsForTheRunningOneWhenTheDiskHoldsOnlyOneAtATime) {
    disk.fill("filler", 4 * kMiB);
    const PostedFile files[] = {post("d", 1200 * 1024, 1200), post("e", 1200 * 1024, 1200)};
    startManager();
    ASSERT_TRUE(runUntil(
        [&] {
            return manager->RunningWorkers() == 0 && row("d").Status == "Complete" &&
                   row("e").Status == "Complete";
        },
        30s))
        << row("d").Status << " / " << row("e").Status;
    EXPECT_TRUE(diskFull.empty()) << diskFull.front();
    EXPECT_FALSE(managerEnded);
    for (const auto& file : files)
        EXPECT_TRUE(arrivedWhole(kGroup, file)) << file.name;
}

// The same through tarvik-cli and a real news server, as a person meets it.
class FullDiskEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TARVIK_REQUIRE_LOCAL_INN();
        TARVIK_REQUIRE_SMALL_DISK(disk);
        ASSERT_EQ(PostFilesToLocalInn(posts.path(), 2, 3'000'000), "");
        // The NZB's sizes are the poster's word; here they say far less than the post takes.
        std::ifstream in(posts / "post.nzb");
        std::string nzb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(posts / "small.nzb")
            << std::regex_replace(nzb, std::regex("bytes=\"[0-9]+\""), "bytes=\"100\"");

        service.addUser("reader", "reader-password");
        WriteClientSettings(profile / "tarvik.INI", service.url(), "reader", "reader-password");
        UseLocalInn(profile / "tarvik.INI", 4);
    }

    CliResult get() {
        return RunCli({"--profile", profile.path().string(), "get", "-o", out.string(),
                       (posts / "small.nzb").string()});
    }

    TempDir posts;
    TempDir profile;
    IndexServer service;
    std::filesystem::path out = profile / "out";
    SmallDisk disk{out, 8 * kMiB};
};

TEST_F(FullDiskEndToEnd, GetHoldsOnAFullDiskSaysSoAndTheNextGetFinishesByteForByte) {
    disk.fill("filler", 3 * kMiB);
    auto held = get();
    EXPECT_NE(held.exitCode, 0);
    EXPECT_NE(held.err.find("tarvik-cli get: Disk full: "), std::string::npos) << held.err;
    EXPECT_NE(held.err.find(" more needed in " + out.string() + "\n"), std::string::npos) << held.err;
    EXPECT_EQ(held.err.find("Error in Download"), std::string::npos) << held.err;
    EXPECT_EQ(held.out.find("Error in Download"), std::string::npos) << held.out;
    EXPECT_LT(disk.freeBytes(), kMiB) << "what was fetched is kept";
    for (const auto& original : std::filesystem::directory_iterator(posts / "originals")) {
        const auto path = out / InnGroup / original.path().filename();
        if (std::filesystem::exists(path)) {
            EXPECT_TRUE(ReadFileOrEmpty(path) == ReadFileOrEmpty(original.path())) << path << " is not whole";
        }
    }

    std::filesystem::remove(out / "filler");
    auto again = get();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    int compared = 0;
    for (const auto& original : std::filesystem::directory_iterator(posts / "originals")) {
        EXPECT_TRUE(ReadFileOrEmpty(out / InnGroup / original.path().filename()) ==
                    ReadFileOrEmpty(original.path()))
            << original.path().filename();
        ++compared;
    }
    EXPECT_EQ(compared, 2);
    EXPECT_TRUE(std::filesystem::is_empty(out / "PartialDownloads")) << "part folders go once done";
}

} // namespace
} // namespace tarvik::test

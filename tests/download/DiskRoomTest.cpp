// The room check before an entry starts and the words of a full disk: sizes, margins and file
// systems set against each other by table, and the disk's own answers on a real folder.
#include "download/DiskRoom.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace tarvik::test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

struct SizeCase {
    std::uint64_t bytes;
    const char* text;
};

TEST(DiskRoom, SizesAreShownInPowersOfAThousandRoundedUp) {
    const SizeCase cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 KB"},
        {1001, "1.1 KB"},
        {999'999, "1.0 MB"},
        {1'234'567, "1.3 MB"},
        {1'150'000'000, "1.2 GB"},
        {1'200'000'000, "1.2 GB"},
        {1'200'000'001, "1.3 GB"},
        {999'950'000'000, "1.0 TB"},
        {5'000'000'000'000, "5.0 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RoomSizeText(c.bytes), c.text) << c.bytes;
}

TEST(DiskRoom, TheMessageNamesTheSizeAndTheFolder) {
    EXPECT_EQ(DiskFullText(RoomShortage{1'200'000'000, "/data/news"}),
              "Disk full: 1.2 GB more needed in /data/news");
}

// Two file systems: "/data" (device 1) holds the download folder, "/fast" (device 2) may hold
// the part folders.
struct LedgerEntry {
    const char* outputFolder;
    const char* partFolder;
    std::uint64_t expected;
    std::uint64_t kept;
};

struct LedgerCase {
    const char* name;
    std::uint64_t dataFree;
    std::uint64_t fastFree;
    LedgerEntry entries[2];
    std::uint64_t more; // 0: it fits
    const char* folder;
};

TEST(DiskRoom, TheLedgerSetsWhatEntriesNeedAgainstEachFileSystem) {
    const LedgerCase cases[] = {
        {"an entry with its margin fits",
         12 * kMiB,
         0,
         {{"/data/g", "/data/PartialDownloads/1", 10 * kMiB, 0}},
         0,
         ""},
        {"the margin is missing",
         10 * kMiB,
         0,
         {{"/data/g", "/data/PartialDownloads/1", 10 * kMiB, 0}},
         RoomMargin(10 * kMiB),
         "/data"},
        {"what an earlier run kept is not needed again",
         6 * kMiB,
         0,
         {{"/data/g", "/data/PartialDownloads/1", 10 * kMiB, 6 * kMiB}},
         0,
         ""},
        {"two entries add up",
         3 * kMiB,
         0,
         {{"/data/g", "/data/PartialDownloads/1", kMiB, 0}, {"/data/g", "/data/PartialDownloads/2", kMiB, 0}},
         2 * (kMiB + RoomMargin(kMiB)) - 3 * kMiB,
         "/data"},
        {"parts elsewhere: the output needs the whole file",
         2 * kMiB,
         100 * kMiB,
         {{"/data/g", "/fast/PartialDownloads/1", 4 * kMiB, 3 * kMiB}},
         RoomMargin(4 * kMiB) + 2 * kMiB,
         "/data"},
        {"parts elsewhere: their file system is named",
         100 * kMiB,
         2 * kMiB,
         {{"/data/g", "/fast/PartialDownloads/1", 4 * kMiB, 0}},
         RoomMargin(4 * kMiB) + 2 * kMiB,
         "/fast/PartialDownloads"},
    };
    for (const auto& c : cases) {
        const std::map<std::string, FileSystemSpace> spaces = {{"/data", {1, c.dataFree}},
                                                               {"/fast", {2, c.fastFree}}};
        auto lookup = [&](const std::filesystem::path& folder) -> std::optional<FileSystemSpace> {
            for (auto at = folder; !at.empty() && at != at.root_path(); at = at.parent_path())
                if (auto found = spaces.find(at.string()); found != spaces.end())
                    return found->second;
            return std::nullopt;
        };
        RoomLedger ledger("/data", lookup);
        for (const auto& entry : c.entries)
            if (entry.outputFolder)
                ledger.Add(EntryRoom{entry.outputFolder, entry.partFolder, entry.expected, entry.kept});
        auto shortage = ledger.Shortage();
        if (c.more == 0) {
            EXPECT_FALSE(shortage) << c.name;
        } else {
            ASSERT_TRUE(shortage) << c.name;
            EXPECT_EQ(*shortage, (RoomShortage{c.more, c.folder})) << c.name;
        }
    }
}

TEST(DiskRoom, AFolderNotMadeYetHasTheRoomOfItsParentAndHolesTakeNone) {
    TempDir dir;
    auto space = SpaceFor(dir / "not" / "made" / "yet");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->device, SpaceFor(dir.path())->device);
    EXPECT_GT(space->freeBytes, 0u);

    EXPECT_EQ(BytesOnDisk(dir / "none"), 0u);
    // A file of 64 MiB with one written block, as the in-place file of an entry just begun.
    std::filesystem::create_directories(dir / "parts" / "decoding");
    int fd = ::open((dir / "parts" / "in-place.data").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64 * kMiB), 0);
    const std::string block(4096, 'x');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 32 * kMiB), static_cast<ssize_t>(block.size()));
    ::close(fd);
    dir.write("parts/decoding/out.bin", std::string(8192, 'y'));
    const auto bytes = BytesOnDisk(dir / "parts");
    EXPECT_GE(bytes, 4096u + 8192u);
    EXPECT_LT(bytes, kMiB);
}

} // namespace
} // namespace tarvik::test

#include "core/QueueFile.h"
#include "core/FileIo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarvik {
namespace {

QueueTable sampleQueue() {
    QueueTable table;
    QueueRecord a;
    a.SubjectID = "007";
    a.AvailableSegments = 41;
    a.TotalSegments = 42;
    a.FileSize = 5LL * 1024 * 1024;
    a.Subject = "Tom & Jerry \"(1/42)\" yEnc";
    a.Progress = 5000;
    a.Status = "Downloading";
    a.Filename = "???";
    a.ImportFile = "/home/u/a.nzb";
    a.NewsGroups = "alt.binaries.test";
    a.Segments = std::string("m1@x\r\n\0m2\r\n\r\x80\xff\n", 16);
    a.Server = "news.example";
    table.append(a);
    QueueRecord b; // every field at its empty value
    table.append(b);
    QueueRecord c;
    c.SubjectID = "12";
    c.Segments = "\r\n";
    c.Progress = -3;
    c.FileSize = -1;
    table.append(c);
    return table;
}

TEST(QueueFile, RestoresEveryFieldOfEveryRecordInOrderAndSavesTheSameBytes) {
    test::TempDir dir;
    auto original = sampleQueue();
    auto file = dir / "tarvik.DAT";
    SaveQueueFile(file, original);

    QueueTable restored;
    LoadQueueFile(file, restored);
    ASSERT_EQ(restored.count(), original.count());
    for (std::size_t i = 0; i < original.count(); ++i)
        EXPECT_EQ(restored.at(i), original.at(i)) << "record " << i;

    auto first = ReadWholeFile(file);
    SaveQueueFile(file, restored);
    EXPECT_EQ(ReadWholeFile(file), first);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(QueueFile, AnEmptyQueueRoundTrips) {
    QueueTable empty;
    EXPECT_TRUE(ParseQueue(SerializeQueue(empty), "q").empty());
}

TEST(QueueFile, DamageIsReportedWithTheFileNameAndLeavesTheTableAlone) {
    test::TempDir dir;
    auto good = SerializeQueue(sampleQueue());
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x20;
    std::vector<Case> cases = {
        {"empty", ""},
        {"not a queue file", "hello world, this is not a queue at all........................"},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"last byte missing", good.substr(0, good.size() - 1)},
        {"one bit changed", flipped},
        {"extra bytes", good + "x"},
    };
    for (const auto& c : cases) {
        auto file = dir.write("broken.DAT", c.bytes);
        QueueTable table;
        table.append(QueueRecord{});
        try {
            LoadQueueFile(file, table);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const QueueFileError& error) {
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(table.count(), 1u) << c.what;
    }
}

TEST(QueueFile, AMissingFileIsAnErrorNotAnEmptyQueue) {
    test::TempDir dir;
    QueueTable table;
    EXPECT_THROW(LoadQueueFile(dir / "none.DAT", table), QueueFileError);
}

} // namespace
} // namespace tarvik

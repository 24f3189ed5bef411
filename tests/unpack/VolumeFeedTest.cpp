// Unpacking an archive set while its volumes come in one by one, as real files that appear in
// the folder over time: 7z and zip (whose table of contents is at the end, so their last volume
// comes first) and RAR 5 come out byte for byte; a set given up midway, or one whose volume is not
// the size the reader counted on, leaves nothing in the folder.
#include "unpack/VolumeFeed.h"
#include "unpack/Unpack.h"

#include "UnpackFixture.h"
#include "support/Rar5Writer.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

namespace tarvik::unpack {
namespace {

using namespace tarvik::unpack::test;
using namespace std::chrono_literals;
using tarvik::test::TempDir;

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string& First() {
    static const std::string bytes = RandomBytes(30000, 21);
    return bytes;
}
const std::string& Second() {
    static const std::string bytes = RandomBytes(90000, 22);
    return bytes;
}

enum class Kind { SevenZip, Zip, Rar5 };

// The set's volumes in reading order, made in `staging`.
std::vector<fs::path> MakeSet(Kind kind, const fs::path& staging) {
    TempDir content;
    WriteFile(content / "first.bin", First());
    WriteFile(content / "second.bin", Second());
    switch (kind) {
    case Kind::SevenZip:
        Archive(content.path(), "7zz",
                {"a", "-bd", "-mx0", "-v40k", (staging / "set.7z").string(), "first.bin", "second.bin"});
        break;
    case Kind::Zip:
        Archive(content.path(), "7zz",
                {"a", "-bd", "-tzip", "-mx0", "-v40k", (staging / "set.zip").string(), "first.bin",
                 "second.bin"});
        break;
    case Kind::Rar5:
        tarvik::test::WriteRar5(staging, "set", {{"first.bin", First()}, {"second.bin", Second()}},
                                {.volumeData = 40000});
        break;
    }
    return OnlySet(staging).volumes;
}

// Moves the staged volumes into `folder` one at a time, in `order`, each under a passing name
// first so that it appears whole; tells the feed of each.
class Arrivals {
public:
    Arrivals(std::vector<fs::path> staged, const fs::path& folder, VolumeFeed& feed,
             std::vector<std::size_t> order, std::size_t stopAfter)
        : thread_([=, &feed] {
              for (std::size_t n = 0; n < order.size() && n < stopAfter; ++n) {
                  std::this_thread::sleep_for(20ms);
                  const auto index = order[n];
                  const auto passing = folder / ".arriving";
                  fs::copy_file(staged[index], passing);
                  fs::rename(passing, folder / staged[index].filename());
                  feed.VolumeReady(index);
              }
              if (stopAfter < order.size())
                  feed.GiveUp();
          }) {}

private:
    std::jthread thread_;
};

std::vector<std::size_t> ArrivalOrder(Kind kind, std::size_t count) {
    std::vector<std::size_t> order;
    if (kind != Kind::Rar5)
        order.push_back(count - 1);
    for (std::size_t i = 0; i + (kind != Kind::Rar5 ? 1 : 0) < count; ++i)
        order.push_back(i);
    return order;
}

struct FeedCase {
    const char* name;
    Kind kind;
};

class VolumeFeedTest : public ::testing::TestWithParam<FeedCase> {
protected:
    // Unpacks the set of this kind through a feed while its volumes arrive in `folder`, all but the
    // last `missing` of them; the feed is given up when some never arrive.
    UnpackResult unpackAsTheyArrive(std::size_t missing = 0) {
        const auto staged = MakeSet(GetParam().kind, staging.path());
        EXPECT_GE(staged.size(), 3u);
        ArchiveSet set = OnlySet(staging.path());
        set.volumes.clear();
        for (const auto& volume : staged)
            set.volumes.push_back(folder.path() / volume.filename());
        feed.emplace(set.volumes);
        Arrivals arrivals(staged, folder.path(), *feed, ArrivalOrder(GetParam().kind, staged.size()),
                          staged.size() - missing);
        UnpackOptions options;
        options.feed = &*feed;
        options.undoUnlessUnpacked = true;
        return UnpackArchiveSet(set, destination.path(), options);
    }

    TempDir staging, folder, destination;
    std::optional<VolumeFeed> feed;
};

TEST_P(VolumeFeedTest, ASetWhoseVolumesComeOneByOneUnpacksByteForByte) {
    const UnpackResult result = unpackAsTheyArrive();
    EXPECT_EQ(result.outcome, UnpackOutcome::Unpacked) << result.message;
    EXPECT_EQ(Tree(destination.path()),
              (std::map<std::string, std::string>{{"first.bin", FileEntry(First())},
                                                  {"second.bin", FileEntry(Second())}}));
    EXPECT_TRUE(feed->AllReady());
}

TEST_P(VolumeFeedTest, ASetGivenUpMidwayLeavesNothingInTheFolder) {
    // All but the last to be read: the first file is whole by then, and must go again.
    const UnpackResult result = unpackAsTheyArrive(1);
    EXPECT_NE(result.outcome, UnpackOutcome::Unpacked);
    EXPECT_TRUE(Tree(destination.path()).empty()) << "nothing that looks whole, no temporary file";
}

INSTANTIATE_TEST_SUITE_P(Kinds, VolumeFeedTest,
                         ::testing::Values(FeedCase{"SevenZip", Kind::SevenZip}, FeedCase{"Zip", Kind::Zip},
                                           FeedCase{"Rar5", Kind::Rar5}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(VolumeFeed, AVolumeOfAnotherSizeThanCountedOnGivesTheFeedUp) {
    TempDir folder;
    const std::vector<fs::path> volumes{folder / "v.7z.001", folder / "v.7z.002", folder / "v.7z.003"};
    WriteFile(volumes[0], std::string(1000, 'a'));
    WriteFile(volumes[2], std::string(10, 'c'));
    VolumeFeed feed(volumes);
    feed.VolumeReady(0);
    feed.VolumeReady(2);
    // The end is found before the middle volume is there: it counts at the first one's size.
    EXPECT_EQ(feed.Seek(0, SEEK_END), 2010);
    const void* block = nullptr;
    EXPECT_EQ(feed.Seek(2000, SEEK_SET), 2000);
    EXPECT_EQ(feed.Read(&block), 10);
    WriteFile(volumes[1], std::string(999, 'b'));
    feed.VolumeReady(1);
    EXPECT_TRUE(feed.GivenUp());
    EXPECT_EQ(feed.Seek(1000, SEEK_SET), 1000);
    EXPECT_LT(feed.Read(&block), 0);
}

} // namespace
} // namespace tarvik::unpack

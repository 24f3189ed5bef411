// How many recovery blocks the failed files of a release take at least: what decides whether the
// rest of the release is worth fetching. A file kept with its gaps costs only the slices its gaps
// touch, as the file system's holes show them.
#include "postprocess/HopelessRelease.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tarvik::postprocess {
namespace {

// Files of 10,000 bytes in slices of 1000, and one of 2500 (3 slices, the last one short).
par2::Par2Set SetOf(std::uint64_t sliceSize) {
    par2::Par2Set set;
    set.sliceSize = sliceSize;
    for (const auto& [name, length] :
         {std::pair<const char*, std::uint64_t>{"a.bin", 10000}, {"b.bin", 10000}, {"c.bin", 2500}}) {
        par2::SetFile file;
        file.description.name = name;
        file.description.length = length;
        file.slices.resize(static_cast<std::size_t>((length + sliceSize - 1) / sliceSize));
        set.files.push_back(file);
    }
    return set;
}

TEST(HopelessRelease, AFileKeptWithGapsCostsTheSlicesItsGapsTouch) {
    struct Case {
        const char* name;
        const char* file;
        bool onDisk;
        std::uint64_t gapBegin; // one gap, [begin, end); equal: none known
        std::uint64_t gapEnd;
        std::uint32_t lost;
    };
    const Case cases[] = {
        {"not written", "a.bin", false, 0, 0, 10},
        {"written, gaps unknown", "a.bin", true, 0, 0, 1},
        {"a gap inside one slice", "a.bin", true, 4100, 4900, 1},
        {"a gap across a slice bound", "a.bin", true, 3500, 5200, 3},
        {"a gap to the end", "a.bin", true, 8192, 10000, 2},
        {"a gap past the end, as a hole of the last block may be", "c.bin", true, 1500, 4096, 2},
        {"a file the set does not know", "z.bin", false, 0, 0, 0},
    };
    const auto set = SetOf(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailedFile failed;
        failed.name = c.file;
        failed.onDisk = c.onDisk;
        if (c.gapEnd > c.gapBegin)
            failed.gaps.push_back({c.gapBegin, c.gapEnd});
        EXPECT_EQ(BlocksLostAtLeast(set, {failed}), c.lost);
    }
    // Two failed files add up.
    EXPECT_EQ(BlocksLostAtLeast(set, {{"a.bin", false, {}}, {"b.bin", true, {{0, 1500}}}}), 12u);
}

TEST(HopelessRelease, TheHolesOfASparseFileAreWhereNothingWasWritten) {
    test::TempDir folder;
    const auto path = folder / "sparse.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 65536), 0);
    const std::string block(4096, 'x');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 32768), 4096);
    ::close(fd);
    const auto holes = HolesOf(path);
    if (holes.empty())
        GTEST_SKIP() << "this file system keeps no holes";
    ASSERT_EQ(holes.size(), 2u);
    EXPECT_EQ(holes[0].begin, 4096u);
    EXPECT_EQ(holes[0].end, 32768u);
    EXPECT_EQ(holes[1].begin, 36864u);
    EXPECT_EQ(holes[1].end, 65536u);
    EXPECT_TRUE(HolesOf(folder / "missing.bin").empty());
}

} // namespace
} // namespace tarvik::postprocess

// The atomic write of the settings and queue files when an earlier writer was killed between
// creating its temporary file and renaming it: the orphan must not stay beside the file for ever.
#include "core/util/FileIo.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvik {
namespace {

// The id of a process that has ended.
pid_t EndedProcess() {
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::set<std::string> NamesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(AtomicWrite, RemovesTheTemporaryFilesOfKilledWritersOfTheSameFileOnly) {
    test::TempDir dir;
    const std::string dead = std::to_string(EndedProcess());
    const std::string alive = std::to_string(::getppid());
    const std::vector<std::string> orphans = {"tarvik.DAT.tmp" + dead + "-123456"};
    const std::vector<std::string> kept = {
        "tarvik.DAT.tmp" + alive + "-42", // a writer that still runs
        "tarvik.INI.tmp" + dead + "-7",   // another file's
        "tarvik.DAT.tmp",                 // not a name the writer makes
        "tarvik.DAT.tmpx-1",
        "tarvik.DAT.backup",
    };
    for (const auto& name : orphans)
        dir.write(name, "cut off");
    for (const auto& name : kept)
        dir.write(name, "someone else's");

    WriteFileAtomically(dir / "tarvik.DAT", "queue");

    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("tarvik.DAT");
    EXPECT_EQ(NamesIn(dir.path()), expected);
    EXPECT_EQ(ReadWholeFile(dir / "tarvik.DAT"), "queue");
}

// A file moved onto another file system gets its name only once its copy is whole: a disk too
// small for it says so and keeps the file where it was.
TEST(AtomicWrite, AFileMovedToAnotherFileSystemIsWholeUnderItsNameOrNotThere) {
    test::TempDir dir;
    test::SmallDisk disk(dir / "small", 256 * 1024);
    TARVIK_REQUIRE_SMALL_DISK(disk);
    const std::string big(400 * 1024, 'b');
    const std::string small(100 * 1024, 's');
    const auto bigFile = dir.write("big.bin", big);
    const auto smallFile = dir.write("small.bin", small);

    bool full = false;
    try {
        MoveFileIntoPlace(bigFile, dir / "small" / "big.bin");
    } catch (const FileError& failure) {
        full = IsOutOfSpace(failure);
    }
    EXPECT_TRUE(full);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "small"));
    EXPECT_EQ(test::ReadFileOrEmpty(bigFile), big);

    MoveFileIntoPlace(smallFile, dir / "small" / "small.bin");
    EXPECT_EQ(test::ReadFileOrEmpty(dir / "small" / "small.bin"), small);
    EXPECT_FALSE(std::filesystem::exists(smallFile));
    EXPECT_EQ(NamesIn(dir / "small"), std::set<std::string>{"small.bin"});
}

} // namespace
} // namespace tarvik

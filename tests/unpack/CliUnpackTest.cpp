// `tarvik-cli unpack` as users run it.
#include "UnpackFixture.h"
#include "support/Rar5Writer.h"

namespace tarvik::unpack {
namespace {

using namespace tarvik::unpack::test;
using tarvik::test::RunCli;

// Builds a real 7z set with the external 7zz tool, stored uncompressed (-mx0) and split into 100
// KiB volumes (-v100k). The 250000 random bytes therefore span three volumes, movie.7z.001 to
// movie.7z.003.
void MakeRelease(const fs::path& folder) {
    tarvik::test::TempDir content;
    // The fixed seed makes the bytes repeatable, so a test can compare the unpacked file against
    // RandomBytes(250000, 3) again.
    content.write("movie.bin", RandomBytes(250000, 3));
    content.write("extras/notes.txt", "notes\n");
    Archive(content.path(), "7zz",
            {"a", "-bd", "-mx0", "-v100k", (folder / "movie.7z").string(), "movie.bin", "extras"});
}

TEST(CliUnpack, EachSetGetsALineAndOnlyUnpackedSetsAreDeleted) {
    tarvik::test::TempDir dir;
    MakeRelease(dir.path());
    dir.write("movie.par2", "index");
    dir.write("movie.vol00+01.par2", "recovery");
    dir.write("other.par2", "another release's");
    // A set that needs a password, and beside it one with an entry that leaves the folder; both
    // must be reported and kept.
    tarvik::test::WriteRar5(dir.path(), "secret", {tarvik::test::Rar5Encrypted("a.txt", "hidden")});
    tarvik::test::WriteRar5(dir.path(), "hostile", {{"../up.txt", "x"}, {"fine.txt", "fine"}});

    auto run = RunCli({"unpack", dir.path().string()});
    // Exit code 1 here, with one set unpacked and two not.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // One tab-separated line per set, giving outcome, set name and message, here in name order.
    EXPECT_EQ(run.out, "refused\thostile\t1 of the archive's entries refused: ../up.txt (leaves the folder)\n"
                       "unpacked\tmovie\t2 files into " +
                           (dir / "movie").string() +
                           "\n"
                           "encrypted\tsecret\tencrypted archive: password needed\n");
    auto tree = Tree(dir.path());
    EXPECT_EQ(tree["movie/movie.bin"], FileEntry(RandomBytes(250000, 3)));
    EXPECT_EQ(tree["movie/extras/notes.txt"], FileEntry("notes\n"));
    EXPECT_EQ(tree["hostile/fine.txt"], FileEntry("fine"));
    // The unpacked set's volumes and its own par2 files are deleted; other.par2 matches no set and
    // stays.
    for (auto gone : {"movie.7z.001", "movie.7z.002", "movie.7z.003", "movie.par2", "movie.vol00+01.par2"})
        EXPECT_EQ(tree.count(gone), 0u) << gone;
    for (auto kept : {"other.par2", "secret.rar", "hostile.rar"})
        EXPECT_EQ(tree.count(kept), 1u) << kept;
    // The encrypted set gets no output folder, and the entry that leaves the folder is not written
    // at the top.
    EXPECT_EQ(tree.count("secret"), 0u);
    EXPECT_EQ(tree.count("up.txt"), 0u);
}

TEST(CliUnpack, ToAndKeepPutTheFilesElsewhereAndKeepTheVolumes) {
    tarvik::test::TempDir dir;
    MakeRelease(dir / "in");
    // --keep leaves the volumes in place. --to puts the files straight into dest, with no movie
    // subfolder, as the checks below show.
    auto run = RunCli({"unpack", (dir / "in").string(), "--keep", "--to", (dir / "dest").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "unpacked\tmovie\t2 files into " + (dir / "dest").string() + "\n");
    EXPECT_EQ(Tree(dir / "dest")["movie.bin"], FileEntry(RandomBytes(250000, 3)));
    EXPECT_TRUE(fs::exists(dir / "in" / "movie.7z.001"));
}

TEST(CliUnpack, UsageErrorsExitWithTwo) {
    tarvik::test::TempDir dir;
    // No folder, a folder that does not exist, an unknown option, --to without a value and a
    // second folder: each is a usage error.
    const std::vector<std::vector<std::string>> cases{
        {"unpack"},
        {"unpack", (dir / "absent").string()},
        {"unpack", dir.path().string(), "--frobnicate"},
        {"unpack", dir.path().string(), "--to"},
        {"unpack", dir.path().string(), dir.path().string()},
    };
    for (const auto& args : cases) {
        auto run = RunCli(args);
        // args.back() tells in the message which case failed.
        EXPECT_EQ(run.exitCode, 2) << args.back();
        EXPECT_NE(run.err.find("usage: tarvik-cli unpack FOLDER [--to DEST] [--keep]"), std::string::npos)
            << args.back();
    }
    // An existing folder with no archives is no error: exit 0 and one line saying so.
    auto empty = RunCli({"unpack", dir.path().string()});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out, "no archives in " + dir.path().string() + "\n");
}

} // namespace
} // namespace tarvik::unpack

// The unpacker behind post-processing's hook: a release's archive volumes come out into its
// folder; the volumes and the recovery files go only when asked and only when every set came out
// whole; an encrypted or incomplete set is told as what it is and left as it is.
#include "postprocess/ArchiveUnpacker.h"

#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace tarvik::postprocess {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A release folder with "movie.7z.001".. (store method, 100 KiB volumes) of one 300 KiB file and
// two recovery files beside them.
struct Release {
    explicit Release(const std::string& sevenZipOption = {}) {
        content = randomBytes(300 * 1024, 7);
        write(source / "movie.mkv", content);
        std::vector<std::string> args{"-c",    "cd \"$1\" && shift && exec \"$@\"",
                                      "sh",    source.path().string(),
                                      "7zz",   "a",
                                      "-bd",   "-mx0",
                                      "-v100k"};
        if (!sevenZipOption.empty())
            args.push_back(sevenZipOption);
        args.insert(args.end(), {(folder / "movie.7z").string(), "movie.mkv"});
        auto made = tarvik::test::RunProgram("/bin/sh", args);
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        files.name = "movie";
        files.folder = folder.path();
        for (const auto& entry : fs::directory_iterator(folder.path()))
            files.archives.push_back(entry.path());
        std::sort(files.archives.begin(), files.archives.end());
        for (const char* name : {"movie.par2", "movie.vol0+1.par2"}) {
            write(folder / name, "recovery");
            files.par2.push_back(folder / name);
        }
    }
    tarvik::test::TempDir source;
    tarvik::test::TempDir folder;
    tarvik::test::TempDir destination;
    ReleaseFiles files;
    std::string content;
};

TEST(ArchiveUnpacker, TheVolumesComeOutAndGoOnlyWhenAsked) {
    for (bool deleteAfter : {true, false}) {
        SCOPED_TRACE(deleteAfter ? "delete after unpack" : "keep");
        Release release;
        ASSERT_GE(release.files.archives.size(), 3u);
        std::vector<int> seen;
        auto unpack = MakeArchiveUnpacker([deleteAfter] { return deleteAfter; });
        auto outcome = unpack(
            release.files, release.destination.path(), [&seen](int percent) { seen.push_back(percent); },
            [] { return false; });
        EXPECT_EQ(outcome.result, UnpackOutcome::Result::Ok) << outcome.text;
        EXPECT_TRUE(tarvik::test::ReadFileOrEmpty(release.destination / "movie.mkv") == release.content);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        for (const auto& file : release.files.archives)
            EXPECT_EQ(fs::exists(file), !deleteAfter) << file;
        for (const auto& file : release.files.par2)
            EXPECT_EQ(fs::exists(file), !deleteAfter) << file;
    }
}

TEST(ArchiveUnpacker, AnEncryptedOrIncompleteSetStaysAsItIs) {
    {
        Release encrypted("-psecret");
        auto outcome = MakeArchiveUnpacker([] { return true; })(encrypted.files, encrypted.destination.path(),
                                                                {}, [] { return false; });
        EXPECT_EQ(outcome.result, UnpackOutcome::Result::Encrypted) << outcome.text;
        EXPECT_EQ(outcome.text, "encrypted archive: password needed");
        for (const auto& file : encrypted.files.archives)
            EXPECT_TRUE(fs::exists(file)) << file;
        EXPECT_FALSE(fs::exists(encrypted.destination.path())) << "no empty release folder is left";
    }
    {
        Release incomplete;
        fs::remove(incomplete.files.archives[1]);
        incomplete.files.archives.erase(incomplete.files.archives.begin() + 1);
        auto outcome = MakeArchiveUnpacker([] { return true; })(
            incomplete.files, incomplete.destination.path(), {}, [] { return false; });
        EXPECT_EQ(outcome.result, UnpackOutcome::Result::Failed);
        EXPECT_NE(outcome.text.find("missing volume: movie.7z.002"), std::string::npos) << outcome.text;
        EXPECT_TRUE(fs::exists(incomplete.files.par2.front()));
    }
}

} // namespace
} // namespace tarvik::postprocess

// Releases on a real news server: files with a recovery set made by Debian's par2, posted to INN on
// loopback with articles left out, fetched by tarvik-cli, which verifies, fetches only the
// recovery volumes needed and repairs; a release past saving stops early with its reason.
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/LocalInn.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace tarvik::test {
namespace {

namespace fs = std::filesystem;

// A row of the summary `get` prints: its Status and file name.
std::multimap<std::string, std::string> statusByFile(const std::string& out) {
    std::multimap<std::string, std::string> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        if (tab != std::string::npos && !line.starts_with("Release "))
            rows.emplace(line.substr(tab + 1), line.substr(0, tab));
    }
    return rows;
}

class ReleaseEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TARVIK_REQUIRE_LOCAL_INN();
        service.addUser("reader", "reader-password");
        WriteClientSettings(profile / "tarvik.INI", service.url(), "reader", "reader-password");
        // One connection: the entries come one after the other, so a release stopped early still
        // has entries left to stop.
        UseLocalInn(profile / "tarvik.INI", 1);
        fs::create_directories(release.path());
    }

    // Files x01.bin, x02.bin, ... of the given sizes, and their recovery set rel.par2 with 10%
    // recovery in 2000-byte blocks.
    void makeRelease(const std::vector<std::size_t>& sizes) {
        std::vector<std::string> args{
            "create", "-q", "-r10", "-s2000", "-B", release.path().string(), (release / "rel.par2").string()};
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string name = (i < 9 ? "x0" : "x") + std::to_string(i + 1) + ".bin";
            std::ofstream(release / name, std::ios::binary)
                << RandomBytes(sizes[i], static_cast<std::uint32_t>(1000 + i));
            args.push_back((release / name).string());
        }
        auto made = RunProgram("/usr/bin/par2", args);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }

    // Posts the release's files in name order (the recovery files first), `partSize` bytes an
    // article, leaving out the articles named "file:part".
    void post(std::size_t partSize, const std::vector<std::string>& leftOut) {
        std::vector<std::string> args{std::string(TARVIK_SOURCE_DIR) + "/scripts/post-to-news.py",
                                      "--out",
                                      posts.path().string(),
                                      "--from-dir",
                                      release.path().string(),
                                      "--part-size",
                                      std::to_string(partSize),
                                      "--port",
                                      std::to_string(InnReaderPort)};
        for (const auto& article : leftOut) {
            args.push_back("--skip-file");
            args.push_back(article);
        }
        auto posted = RunProgram("/usr/bin/python3", args);
        ASSERT_EQ(posted.exitCode, 0) << posted.out << posted.err;
    }

    // An archive of `content` as movie.mkv in 7z volumes of 20 KiB (store method; with `password`,
    // encrypted), and its recovery set movie.par2 with 40% recovery in 2000-byte blocks.
    void makeArchiveRelease(const std::string& content, const std::string& password = {}) {
        TempDir source;
        std::ofstream(source / "movie.mkv", std::ios::binary) << content;
        std::vector<std::string> args{"-c",   "cd \"$1\" && shift && exec \"$@\"",
                                      "sh",   source.path().string(),
                                      "7zz",  "a",
                                      "-bd",  "-mx0",
                                      "-v20k"};
        if (!password.empty())
            args.push_back("-p" + password);
        args.insert(args.end(), {(release / "movie.7z").string(), "movie.mkv"});
        auto packed = RunProgram("/bin/sh", args);
        ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        std::vector<std::string> create{"create",
                                        "-q",
                                        "-r40",
                                        "-s2000",
                                        "-B",
                                        release.path().string(),
                                        (release / "movie.par2").string()};
        for (const auto& file : fs::directory_iterator(release.path()))
            create.push_back(file.path().string());
        auto made = RunProgram("/usr/bin/par2", create);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }

    CliResult get() {
        return RunCli(
            {"--profile", profile.path().string(), "get", "-o", out.string(), (posts / "post.nzb").string()});
    }

    IndexServer service;
    TempDir profile;
    TempDir release;
    TempDir posts;
    fs::path out = profile / "out";
};

TEST_F(ReleaseEndToEnd, AReleaseWithAMissingArticleIsRepairedWithOnlyTheRecoveryItNeeds) {
    // 20 files of 4 blocks: 80 blocks, and 8 recovery blocks in volumes of 1, 2, 4 and 1.
    makeRelease(std::vector<std::size_t>(20, 8000));
    post(4000, {"x05.bin:2"});

    auto run = get();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Release Done\tpost\n"), std::string::npos) << run.out;
    const auto folder = out / InnGroup;
    for (const auto& file : fs::directory_iterator(release.path())) {
        const auto name = file.path().filename().string();
        if (name.starts_with("x")) {
            EXPECT_EQ(ReadFileOrEmpty(folder / name), ReadFileOrEmpty(file.path())) << name;
        }
    }
    const auto rows = statusByFile(run.out);
    ASSERT_EQ(rows.count("x05.bin"), 1u) << run.out;
    EXPECT_EQ(rows.find("x05.bin")->second, "Complete") << "a repaired file reads Complete";

    // The file was kept with its gap, so only the two blocks of the lost article came down, not
    // the four of the whole file; the rest stay held.
    EXPECT_FALSE(fs::exists(folder / "x05.bin.damaged")) << "the repaired file has its own name";
    std::uint32_t fetched = 0;
    std::size_t held = 0;
    const std::regex volume(R"(rel\.vol\d+\+(\d+)\.par2)");
    for (const auto& file : fs::directory_iterator(release.path())) {
        std::smatch match;
        const auto name = file.path().filename().string();
        if (!std::regex_match(name, match, volume))
            continue;
        if (fs::exists(folder / name))
            fetched += static_cast<std::uint32_t>(std::stoul(match[1]));
        else
            ++held;
    }
    EXPECT_EQ(fetched, 2u) << run.out;
    EXPECT_GE(held, 2u) << run.out;
    EXPECT_NE(run.out.find("Held\t"), std::string::npos) << run.out;
}

TEST_F(ReleaseEndToEnd, AReleaseThatCannotBeRepairedStopsItsRemainingEntriesEarly) {
    // The first file has 12 blocks, of which its two lost articles hold 8; the whole release has
    // 5 recovery blocks.
    std::vector<std::size_t> sizes(10, 8000);
    sizes[0] = 24000;
    makeRelease(sizes);
    post(8000, {"x01.bin:2", "x01.bin:3"});

    auto run = get();
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Release Not repairable: 3 blocks short\tpost\n"), std::string::npos) << run.out;
    const auto rows = statusByFile(run.out);
    std::size_t stopped = 0;
    for (const auto& [name, status] : rows)
        if (status == "Stopped - not repairable, 3 blocks short")
            ++stopped;
    EXPECT_GE(stopped, 3u) << "the files after the lost one are not fetched: " << run.out;
    EXPECT_FALSE(fs::exists(out / InnGroup / "x10.bin")) << run.out;
}

// What users want from a post of archives: the files inside, whole, in a folder of their own;
// the volumes and recovery files gone (DeleteAfterUnpack is on by default).
TEST_F(ReleaseEndToEnd, AnArchiveReleaseWithAMissingArticleComesOutUnpacked) {
    const auto content = RandomBytes(70 * 1024, 77);
    makeArchiveRelease(content);
    post(10000, {"movie.7z.002:1"});

    auto run = get();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Release Done\tpost\n"), std::string::npos) << run.out;
    EXPECT_TRUE(ReadFileOrEmpty(out / InnGroup / "post" / "movie.mkv") == content) << run.out;
    EXPECT_FALSE(fs::exists(out / InnGroup / "movie.7z.001")) << "the volumes go after the unpack";
    EXPECT_FALSE(fs::exists(out / InnGroup / "movie.par2"));
}

TEST_F(ReleaseEndToEnd, AnEncryptedArchiveReleaseSaysSoAndStaysAsItIs) {
    makeArchiveRelease(RandomBytes(30 * 1024, 78), "secret");
    post(10000, {});

    auto run = get();
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Release Encrypted archive: password needed\tpost\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::exists(out / InnGroup / "movie.7z.001"));
    EXPECT_FALSE(fs::exists(out / InnGroup / "post" / "movie.mkv"));
}

} // namespace
} // namespace tarvik::test

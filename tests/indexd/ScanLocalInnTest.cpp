// The whole product against a real news server and no NZB in hand: files posted to the local INN in
// the posters' subject forms are scanned by tarvik-indexd, found with tarvik-cli search, queued
// and downloaded through the service's segment list byte for byte.
#include "InnPosts.h"
#include "ScanFixture.h"
#include "StoreFixture.h"

#include "support/LocalInn.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>

namespace tarvik {
namespace {

using test::post;

class ScanLocalInn : public test::ScanFixture {
protected:
    test::CliResult scanInn(const std::vector<std::string>& options = {}, test::IndexServer* on = nullptr) {
        std::vector<std::string> args = {
            "scan",   "--server",    "127.0.0.1:" + std::to_string(test::InnAuthReaderPort),
            "--user", test::InnUser, "--password-stdin"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(test::InnGroup);
        return (on ? *on : service).run(args, test::InnPassword + "\n");
    }
    test::CliResult cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--profile", profile.path().string()});
        return test::RunCli(args);
    }

    test::TempDir profile;
    test::TempDir files;
};

TARVIK_ON_EVERY_STORE(ScanLocalInn);

TEST_P(ScanLocalInn, PostedFilesAreFoundAndDownloadThroughTheSegmentList) {
    TARVIK_REQUIRE_LOCAL_INN();
    auto first = post(files / "first", 4, "quoted,indexed,plain,padded", "2:2");
    ASSERT_EQ(first.names.size(), 4u);

    auto scanned = scanInn();
    ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;

    test::WriteClientSettings(profile / "tarvik.INI", service.url(), test::kScanAccount.Username,
                              test::kScanAccount.Password);
    test::UseLocalInn(profile / "tarvik.INI", 2);

    // Every style is found by the words of its file name; the one with a lost article is not whole.
    auto listed = cli({"search", "tarvik", "test", first.token});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (std::size_t i = 0; i < first.names.size(); ++i) {
        auto line = listed.out.find(first.names[i]);
        ASSERT_NE(line, std::string::npos) << first.names[i] << "\n" << listed.out;
        auto end = listed.out.find('\n', line);
        EXPECT_TRUE(listed.out.substr(line, end - line).ends_with(i == 1 ? "\tno" : "\tyes")) << listed.out;
    }
    auto missing = search(first.names[1]);
    ASSERT_EQ(missing.records.size(), 1u);
    EXPECT_EQ(missing.records[0].AvailableSegments, 2);
    EXPECT_EQ(missing.records[0].TotalSegments, 3);
    EXPECT_EQ(missing.records[0].Newsgroups, test::InnGroup);

    // The padded style, queued from the search and downloaded through the service's segment list.
    auto queued = cli({"search", "--queue", first.names[3]});
    ASSERT_EQ(queued.exitCode, 0) << queued.err;
    EXPECT_NE(queued.out.find("\n1 queued"), std::string::npos) << queued.out;
    auto downloads = files / "downloads";
    auto downloaded = cli({"download", "-o", downloads.string()});
    ASSERT_EQ(downloaded.exitCode, 0) << downloaded.out << downloaded.err;
    EXPECT_EQ(test::ReadFileOrEmpty(downloads / test::InnGroup / first.names[3]),
              test::ReadFileOrEmpty(first.originals / first.names[3]));
    EXPECT_FALSE(test::ReadFileOrEmpty(first.originals / first.names[3]).empty());

    // More posts: the next scan adds only them, and the files found before keep their identifiers.
    std::vector<std::int32_t> before;
    for (const auto& name : first.names)
        before.push_back(search(name).records.at(0).SubjectID);
    auto second = post(files / "second", 2, "indexed");
    auto again = scanInn();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    // How many headers the scan found already indexed is not asked: other tests post to the same
    // group meanwhile, and a post of theirs that the first scan saw in part counts there. What the
    // next scan did to this test's own files is what the identifiers below show.
    for (std::size_t i = 0; i < first.names.size(); ++i) {
        auto found = search(first.names[i]);
        ASSERT_EQ(found.records.size(), 1u) << first.names[i];
        EXPECT_EQ(found.records[0].SubjectID, before[i]);
    }
    for (const auto& name : second.names) {
        auto found = search(name);
        ASSERT_EQ(found.records.size(), 1u) << name;
        EXPECT_EQ(found.records[0].AvailableSegments, 3);
        EXPECT_EQ(messageIds(found.records[0].SubjectID).size(), 3u);
    }
}

} // namespace
} // namespace tarvik

namespace tarvik {
namespace {

TEST_P(ScanLocalInn, ACompressedScanIndexesWhatAnUncompressedOneDoes) {
    TARVIK_REQUIRE_LOCAL_INN();
    auto posted = test::post(files / "posted", 3, "quoted,indexed,padded");
    ASSERT_EQ(posted.names.size(), 3u);

    // The login comes first, then COMPRESS DEFLATE, which INN grants.
    auto compressed = scanInn();
    ASSERT_EQ(compressed.exitCode, 0) << compressed.out << compressed.err;
    EXPECT_NE(compressed.out.find(" headers/s, compressed)"), std::string::npos) << compressed.out;

    test::IndexServer plainIndex(onStore());
    plainIndex.addUser(test::kScanAccount.Username, test::kScanAccount.Password);
    auto plain = scanInn({"--no-compress"}, &plainIndex);
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    EXPECT_EQ(plain.out.find("compressed"), std::string::npos) << plain.out;

    auto expected = test::ScanFixture::indexedFiles(plainIndex, posted.token);
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(test::ScanFixture::indexedFiles(service, posted.token), expected);
}

} // namespace
} // namespace tarvik

// The newznab side against a real news server: files posted to the local INN are scanned, listed
// by t=search, and the NZB that t=get builds from the index's segment lists downloads with
// tarvik-cli byte for byte.
#include "InnPosts.h"
#include "ScanFixture.h"
#include "StoreFixture.h"

#include "support/RawHttp.h"
#include "support/TempDir.h"

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>

namespace tarvik {
namespace {

// Everything after the first blank line, or empty when the answer has no head end. A chunked body
// would come back with its chunk framing still in it.
std::string bodyOf(const test::RawAnswer& answer) {
    auto at = answer.text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.text.substr(at + 4);
}

// Searches the whole tree, because the downloader may place the file in a subfolder. An empty path
// means it was not found.
std::filesystem::path findFile(const std::filesystem::path& folder, const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename() == name)
            return entry.path();
    return {};
}

class NewznabLocalInn : public test::ScanFixture {
protected:
    // Connection: close lets SendRaw stop at the close when the answer gives no length.
    test::RawAnswer api(const std::string& query) {
        return test::SendRaw(service.port(), "GET /api?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                 std::to_string(service.port()) +
                                                 "\r\nConnection: close\r\n\r\n");
    }

    test::TempDir profile;
    test::TempDir files;
};

TARVIK_ON_EVERY_STORE(NewznabLocalInn);

TEST_P(NewznabLocalInn, TheNzbOfAListedReleaseDownloadsByteForByte) {
    TARVIK_REQUIRE_LOCAL_INN();
    auto posted = test::post(files / "posted", 2, "indexed,quoted");
    ASSERT_EQ(posted.names.size(), 2u);
    auto scanned = service.run({"scan", "--server", "127.0.0.1:" + std::to_string(test::InnAuthReaderPort),
                                "--user", test::InnUser, "--password-stdin", test::InnGroup},
                               test::InnPassword + "\n");
    ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;
    auto made = service.run({"api-key", test::kScanAccount.Username});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Relies on the command printing the key first, as its first 32 characters.
    const auto key = made.out.substr(0, 32);

    // The run token is in every posted name, so the search lists this run's files and none that
    // other tests post to the group.
    auto listed = api("t=search&q=" + posted.token + "&apikey=" + key);
    pugi::xml_document rss;
    ASSERT_TRUE(rss.load_string(bodyOf(listed).c_str())) << listed.text;
    test::WriteClientSettings(profile / "tarvik.INI", service.url(), test::kScanAccount.Username,
                              test::kScanAccount.Password);
    test::UseLocalInn(profile / "tarvik.INI", 2);
    int releases = 0;
    // Each item must be one of the two posted files; the count checked after the loop also proves
    // that none is missing.
    for (auto item : rss.child("rss").child("channel").children("item")) {
        ++releases;
        // A title is a posted file name without its .bin ending.
        const std::string name = std::string(item.child_value("title")) + ".bin";
        ASSERT_NE(std::find(posted.names.begin(), posted.names.end(), name), posted.names.end()) << name;
        // The enclosure is what a downloader's feed fetches.
        std::string link = item.child("enclosure").attribute("url").value();
        // Only the query after "/api?" is kept and sent to this service's port, whatever host the
        // enclosure URL names.
        auto path = link.substr(link.find("/api?") + 5);
        auto nzb = api(path);
        ASSERT_EQ(nzb.status, 200) << nzb.text;
        // The NZB is written to a file because the client downloads from an NZB file.
        auto nzbFile = files.write(name + ".nzb", bodyOf(nzb));
        auto downloads = files / ("downloads-" + name);
        auto got = test::RunCli(
            {"--profile", profile.path().string(), "get", "-o", downloads.string(), nzbFile.string()});
        ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
        auto downloaded = findFile(downloads, name);
        ASSERT_FALSE(downloaded.empty()) << name << "\n" << got.out;
        // Compares the downloaded file with the kept original, byte for byte.
        EXPECT_EQ(test::ReadFileOrEmpty(downloaded), test::ReadFileOrEmpty(posted.originals / name));
        // If the original were missing, both reads would be empty and the comparison above would
        // pass without checking anything.
        EXPECT_FALSE(test::ReadFileOrEmpty(posted.originals / name).empty());
    }
    EXPECT_EQ(releases, 2) << listed.text;
}

} // namespace
} // namespace tarvik

// Fetching a listed release's NZB file: what each kind of indexer answer becomes, and where the
// account's key may go. The answers no real indexer gives on demand come from a canned server.
#include "search/NewznabGrab.h"

#include "support/CannedHttpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvik {
namespace {

// A minimal NZB document served by the canned server; the success cases compare the fetched bytes
// with it in full.
const std::string kNzb =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb>\n<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">"
    "<file subject=\"a\"><segments><segment number=\"1\" bytes=\"1\">a@b</segment>"
    "</segments></file></nzb>";
// A recognisable key, searched for in the recorded requests to see where the key was sent.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The subject is fixed because error messages quote it; an empty link makes the fetch build the
// api request from the guid, while a non-empty link is fetched as given.
ResultRecord releaseFrom(const std::string& indexerUrl, const std::string& guid, const std::string& link) {
    ResultRecord release;
    release.Subject = "Some.Release-GRP";
    release.IndexerUrl = indexerUrl;
    release.ReleaseGuid = guid;
    release.NzbUrl = link;
    return release;
}

// The error column is a fragment that the message must contain; a non-zero code means a
// NewznabRequestError carrying that code, taken from the error element or, with no body, from the
// 429 status.
TEST(NewznabGrab, EachAnswerOfTheIndexerBecomesTheNzbOrAnErrorThatSaysWhy) {
    const struct {
        const char* name;
        std::string answer;
        const char* error; // empty: the NZB comes back
        int code;          // of a NewznabRequestError; 0 for other errors
    } cases[] = {
        {"nzb", test::CannedHttpServer::Answer("HTTP/1.1 200 OK", kNzb), "", 0},
        {"error element",
         test::CannedHttpServer::Answer("HTTP/1.1 200 OK", "<?xml version=\"1.0\"?><error code=\"300\" "
                                                           "description=\"No such item\"/>"),
         "No such item", 300},
        {"limit by status and Retry-After",
         test::CannedHttpServer::Answer("HTTP/1.1 429 Too Many Requests", "", "Retry-After: 3600\r\n"),
         "API limit reached, try after ", 429},
        {"limit with the indexer's own words",
         test::CannedHttpServer::Answer("HTTP/1.1 429 Too Many Requests",
                                        "<error code=\"500\" description=\"Daily grabs used up\"/>"),
         "API limit reached (newznab error 500: Daily grabs used up)", 500},
        {"a web page", test::CannedHttpServer::Answer("HTTP/1.1 200 OK", "<html><body>log in</body></html>"),
         "gave no NZB file for \"Some.Release-GRP\"", 0},
        {"server error", test::CannedHttpServer::Answer("HTTP/1.1 503 Service Unavailable", "busy"), "503",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::CannedHttpServer indexer(c.answer);
        const std::vector<NewznabIndexer> indexers{{indexer.url(), kKey}};
        const auto release = releaseFrom(indexer.url(), "abc123", "");
        // An empty error with code 0 marks the one case that must return the NZB.
        if (c.code == 0 && std::string(c.error).empty()) {
            EXPECT_EQ(FetchReleaseNzb(release, indexers, {}), kNzb);
        } else {
            try {
                FetchReleaseNzb(release, indexers, {});
                // Reached only if the fetch returned instead of throwing.
                ADD_FAILURE() << "no error";
            } catch (const NewznabRequestError& error) {
                EXPECT_EQ(error.error().Code, c.code);
                EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            } catch (const std::exception& error) {
                EXPECT_EQ(c.code, 0) << error.what();
                EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
            }
        }
        // Exactly one request per case: neither a limit nor a 503 is retried.
        ASSERT_EQ(indexer.requests().size(), 1u);
        // rfind at position 0 is a prefix test: the request line must be a GET of /api with t=get,
        // the guid as id and the indexer's key.
        EXPECT_EQ(indexer.requests()[0].rfind("GET /api?t=get&id=abc123&apikey=" + kKey + " HTTP/", 0), 0u)
            << indexer.requests()[0];
    }
}

// The key belongs to the indexer: a release's own link is fetched as the indexer gave it, and a
// release of an indexer no longer in the settings is not fetched at all.
TEST(NewznabGrab, TheKeyGoesOnlyToTheIndexerThatListedTheRelease) {
    test::CannedHttpServer indexer(test::CannedHttpServer::Answer("HTTP/1.1 200 OK", kNzb));
    test::CannedHttpServer elsewhere(test::CannedHttpServer::Answer("HTTP/1.1 200 OK", kNzb));
    const std::vector<NewznabIndexer> indexers{{indexer.url(), kKey}};

    // The release was listed by the configured indexer but its link points to another server,
    // which must be fetched exactly as given.
    EXPECT_EQ(FetchReleaseNzb(releaseFrom(indexer.url(), "", elsewhere.url() + "/getnzb/x.nzb?r=theirs"),
                              indexers, {}),
              kNzb);
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].rfind("GET /getnzb/x.nzb?r=theirs HTTP/", 0), 0u)
        << elsewhere.requests()[0];
    // The key must appear nowhere in the request, headers included.
    EXPECT_EQ(elsewhere.requests()[0].find(kKey), std::string::npos);

    try {
        // The release names an indexer that is not in the list, so the fetch must fail before
        // sending anything.
        FetchReleaseNzb(releaseFrom(elsewhere.url(), "abc", ""), indexers, {});
        ADD_FAILURE() << "fetched from an indexer that is not in the settings";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no longer in the settings"), std::string::npos)
            << error.what();
    }
    // The counts are unchanged, so the refusal sent no request to either server.
    EXPECT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_TRUE(indexer.requests().empty());
}

// A FetchedNzbFolder saves each file under one folder, names it with FetchedNzbName and removes
// the folder when it goes out of scope.
TEST(NewznabGrab, FetchedFilesAreNamedAfterTheReleaseAndGoWithTheirFolder) {
    std::filesystem::path kept;
    {
        FetchedNzbFolder folder;
        // The title holds slashes, a colon and "../", and both saves must still land in the same
        // folder.
        const auto first = folder.save("Some/Release: ../x", kNzb);
        const auto second = folder.save("Some/Release: ../x", "<nzb/>");
        kept = first.parent_path();
        EXPECT_EQ(first.filename().string(), FetchedNzbName("Some/Release: ../x"));
        EXPECT_EQ(first.parent_path(), second.parent_path()) << "nothing leaves the folder";
        EXPECT_NE(first, second) << "a second release of the same title keeps the first";
        std::ifstream in(first, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), kNzb);
    }
    // Leaving the scope must have removed the folder together with both files.
    EXPECT_FALSE(std::filesystem::exists(kept));
}

} // namespace
} // namespace tarvik

// yEnc articles written straight into their place in the posted file: the result must be the one
// the part files and the decoder give for the same articles, byte for byte and Status for Status,
// also where the post is damaged; and the record of what is in place must survive a kill.
#include "DownloadFixture.h"
#include "core/util/FileIo.h"
#include "decoding/JoinAndDecode.h"
#include "download/InPlaceStore.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvik::test {
namespace {

constexpr const char* kGroup = "alt.binaries.test";
constexpr std::size_t kPart = 3000;

struct Outcome {
    std::string status;
    std::string filename;
    std::string bytes;
};

// The parts of one post, the articles an NZB lists (by part number, in its order), and how the
// articles are spoilt.
struct PostCase {
    const char* name;
    std::size_t parts;
    std::size_t lastPartSize; // 0: a full part
    const char* listed;       // part numbers in the NZB's order, "" for all in order
    bool singlePartForm;      // no "=ypart" line: the article does not say where it belongs
    std::size_t badCrcPart;   // a data byte changed in this part; 0: none
    std::size_t unplacedPart; // this part's "=ypart" line dropped; 0: none
};

const PostCase kCases[] = {
    {"MultiPart", 4, 1234, "", false, 0, 0},
    {"MultiPartListedOutOfOrder", 4, 0, "3,1,4,2", false, 0, 0},
    {"SinglePartWithItsRange", 1, 777, "", false, 0, 0},
    {"SinglePartWithoutItsRange", 1, 777, "", true, 0, 0},
    {"AMiddleArticleMissing", 4, 0, "1,3,4", false, 0, 0},
    {"TheLastArticleMissing", 4, 10, "1,2,3", false, 0, 0},
    {"ABadCrc", 4, 0, "", false, 2, 0},
    {"AnArticleWithoutPosition", 4, 0, "", false, 0, 3},
    {"TheSameArticleListedTwice", 3, 0, "1,2,2,3", false, 0, 0},
};

std::vector<std::size_t> Listed(const PostCase& post) {
    std::vector<std::size_t> numbers;
    std::string text = post.listed;
    if (text.empty()) {
        for (std::size_t n = 1; n <= post.parts; ++n)
            numbers.push_back(n);
        return numbers;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        auto comma = text.find(',', at);
        numbers.push_back(std::stoul(text.substr(at, comma - at)));
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    return numbers;
}

void SpoilOneDataByte(std::string& article) {
    auto at = article.find('\n', article.find("=ypart")) + 40;
    while (article[at] == '=' || article[at - 1] == '=' || article[at] == '\r' || article[at] == '\n' ||
           article[at] == '.')
        ++at;
    article[at] = article[at] == 'a' ? 'b' : 'a';
}

std::vector<std::string> Articles(const PostCase& post, const std::string& data) {
    std::vector<std::string> articles;
    if (post.singlePartForm)
        return {YEncSinglePartArticle("post.bin", data)};
    for (std::size_t n = 1; n <= post.parts; ++n) {
        auto article = YEncPartArticle("post.bin", data, n, post.parts, kPart);
        if (n == post.badCrcPart)
            SpoilOneDataByte(article);
        if (n == post.unplacedPart) {
            auto line = article.find("=ypart");
            article.erase(line, article.find('\n', line) + 1 - line);
        }
        articles.push_back(std::move(article));
    }
    return articles;
}

class DirectWriteTest : public DownloadFixture {
protected:
    // What the decoder makes of the articles as part files, in the NZB's order.
    Outcome viaPartFiles(const std::vector<std::string>& articles, const std::vector<std::size_t>& listed) {
        TempDir parts;
        std::vector<std::filesystem::path> files;
        for (auto n : listed) {
            auto file = parts / ("part" + std::to_string(n) + ".tmp");
            if (!std::filesystem::exists(file))
                WriteFileAtomically(file, articles[n - 1]);
            if (std::find(files.begin(), files.end(), file) == files.end())
                files.push_back(file);
        }
        auto result = JoinAndDecode(files, parts / "out");
        return {result.Status, result.Filename, ReadFileOrEmpty(parts / "out" / result.Filename)};
    }

    Outcome viaEngine(const std::vector<std::string>& articles, const std::vector<std::size_t>& listed) {
        std::vector<std::string> ids;
        for (std::size_t n = 1; n <= articles.size(); ++n)
            servers[0]->addArticle(kGroup, "p" + std::to_string(n) + "@test", articles[n - 1]);
        for (auto n : listed)
            ids.push_back("p" + std::to_string(n) + "@test");
        addNzbRow("1", kGroup, ids);
        startManager();
        EXPECT_TRUE(runUntil([&] {
            const auto& status = row("1").Status;
            return manager->RunningWorkers() == 0 && status != "Enqueued" && status != "Downloading" &&
                   status != "Decoding";
        }));
        EXPECT_FALSE(std::filesystem::exists(downloads / "PartialDownloads" / "1"));
        return {row("1").Status, row("1").Filename, ReadFileOrEmpty(downloads / kGroup / row("1").Filename)};
    }
};

TEST_F(DirectWriteTest, TheResultIsTheDecodersForEveryKindOfPost) {
    configureServer(0, 3);
    for (const auto& post : kCases) {
        SCOPED_TRACE(post.name);
        auto data =
            RandomBytes((post.parts - 1) * kPart + (post.lastPartSize ? post.lastPartSize : kPart), 7);
        auto articles = Articles(post, data);
        auto listed = Listed(post);
        auto expected = viaPartFiles(articles, listed);
        auto got = viaEngine(articles, listed);
        EXPECT_EQ(got.status, expected.status);
        EXPECT_EQ(got.filename, expected.filename);
        EXPECT_TRUE(got.bytes == expected.bytes)
            << got.bytes.size() << " bytes, expected " << expected.bytes.size();
        stopManager();
        queue.removeWhere([](const QueueRecord&) { return true; });
        std::filesystem::remove_all(downloads / kGroup);
        for (std::size_t n = 1; n <= articles.size(); ++n)
            servers[0]->removeArticle("p" + std::to_string(n) + "@test");
    }
}

// Articles gone from every server: the entry fails with the server's reply as before, and what
// did come in is kept beside the folder's files as "post.bin.damaged", at the post's full length
// with zeros where the missing articles belong, for a repair to fill in; never as "post.bin". A
// later download of the whole post leaves no such file behind.
TEST_F(DirectWriteTest, WhatCameInOfAPostWithMissingArticlesIsKeptForARepair) {
    struct Case {
        const char* name;
        std::size_t missing; // the part the server does not have
    };
    const Case cases[] = {{"a middle article", 2}, {"the first article", 1}, {"the last article", 4}};
    configureServer(0, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t parts = 4;
        auto data = RandomBytes(parts * kPart - 100, 11);
        std::vector<std::string> ids;
        for (std::size_t n = 1; n <= parts; ++n) {
            ids.push_back("m" + std::to_string(n) + "@test");
            if (n != c.missing)
                servers[0]->addArticle(kGroup, ids.back(),
                                       YEncPartArticle("post.bin", data, n, parts, kPart));
        }
        addNzbRow("1", kGroup, ids);
        startManager();
        ASSERT_TRUE(runUntil([&] {
            const auto& status = row("1").Status;
            return manager->RunningWorkers() == 0 && status != "Enqueued" && status != "Downloading";
        }));
        EXPECT_NE(row("1").Status, "Complete");
        EXPECT_FALSE(std::filesystem::exists(downloads / kGroup / "post.bin"));
        auto kept = ReadFileOrEmpty(downloads / kGroup / "post.bin.damaged");
        ASSERT_EQ(kept.size(), data.size());
        auto expected = data;
        const auto gapBegin = (c.missing - 1) * kPart;
        const auto gapEnd = std::min(c.missing * kPart, data.size());
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(gapBegin),
                  expected.begin() + static_cast<std::ptrdiff_t>(gapEnd), '\0');
        EXPECT_TRUE(kept == expected) << "the articles that came in, each in its place";
        stopManager();
        queue.removeWhere([](const QueueRecord&) { return true; });

        // The whole post, later: the kept file goes.
        servers[0]->addArticle(kGroup, ids[c.missing - 1],
                               YEncPartArticle("post.bin", data, c.missing, parts, kPart));
        addNzbRow("2", kGroup, ids);
        startManager();
        ASSERT_TRUE(
            runUntil([&] { return manager->RunningWorkers() == 0 && row("2").Status == "Complete"; }));
        EXPECT_TRUE(ReadFileOrEmpty(downloads / kGroup / "post.bin") == data);
        EXPECT_FALSE(std::filesystem::exists(downloads / kGroup / "post.bin.damaged"));
        stopManager();
        queue.removeWhere([](const QueueRecord&) { return true; });
        std::filesystem::remove_all(downloads / kGroup);
        for (const auto& id : ids)
            servers[0]->removeArticle(id);
    }
}

// A worker that knows its entry's slice size notes the file's CRC runs cut at the slices once the
// file has its name, so that the verify after the download needs no second read.
TEST_F(DirectWriteTest, AFinishedFileLeavesItsCrcRunsCutAtTheSlices) {
    configureServer(0, 2);
    crcBook = std::make_shared<CrcBook>();
    crcBook->SetSliceSize("1", 1000);
    const std::size_t parts = 4;
    auto data = RandomBytes(parts * kPart - 500, 12);
    std::vector<std::string> ids;
    for (std::size_t n = 1; n <= parts; ++n) {
        ids.push_back("r" + std::to_string(n) + "@test");
        servers[0]->addArticle(kGroup, ids.back(), YEncPartArticle("post.bin", data, n, parts, kPart));
    }
    addNzbRow("1", kGroup, ids);
    startManager();
    ASSERT_TRUE(runUntil([&] { return manager->RunningWorkers() == 0 && row("1").Status == "Complete"; }));
    auto runs = crcBook->RunsOf(downloads / kGroup / "post.bin");
    ASSERT_TRUE(runs.has_value());
    ASSERT_EQ(runs->size(), (data.size() + 999) / 1000);
    for (std::size_t i = 0; i < runs->size(); ++i) {
        EXPECT_EQ((*runs)[i].offset, i * 1000);
        EXPECT_EQ((*runs)[i].crc, TestCrc32(data.substr(i * 1000, 1000))) << i;
    }
}

// The record on disk after a kill: what a kill cut off is dropped, the rest holds, and the next
// line follows a whole one.
TEST(InPlaceStoreTest, ARecordCutOffByAKillKeepsWhatWasWholeAndGoesOn) {
    TempDir folder;
    auto data = RandomBytes(4 * kPart, 3);
    std::vector<std::uint8_t> scratch;
    auto place = [&](InPlaceStore& store, std::size_t n) {
        EXPECT_TRUE(
            store.Place("id" + std::to_string(n), YEncPartArticle("f.bin", data, n, 4, kPart), scratch));
    };
    {
        auto store = InPlaceStore::Open(folder.path());
        place(*store, 1);
        place(*store, 3);
    }
    {
        std::ofstream record(folder / "in-place.record", std::ios::binary | std::ios::app);
        record.write("\x40\x00\x00\x00"
                     "A12",
                     7); // a line the kill cut off
    }
    {
        auto store = InPlaceStore::Open(folder.path());
        EXPECT_TRUE(store->Holds("id1"));
        EXPECT_TRUE(store->Holds("id3"));
        EXPECT_FALSE(store->Holds("id2"));
        place(*store, 2);
        place(*store, 4);
    }
    auto store = InPlaceStore::Open(folder.path());
    for (const char* id : {"id1", "id2", "id3", "id4"})
        EXPECT_TRUE(store->Holds(id)) << id;
    EXPECT_EQ(store->WholeFileCrc(), TestCrc32(data)) << "the articles' CRCs, combined in order";
    auto result = store->Finish({"id1", "id2", "id3", "id4"}, folder / "out");
    EXPECT_EQ(result.Status, "Complete");
    EXPECT_TRUE(ReadFileOrEmpty(folder / "out" / "f.bin") == data);
}

// With the recovery set's slice size known, each article's bytes are also noted as CRC runs cut
// at the slices, so that every slice's CRC follows from them; without it, one run per article.
TEST(InPlaceStoreTest, RunsAreCutAtTheSlicesOnceTheirSizeIsKnown) {
    struct Case {
        std::size_t sliceSize; // 0: not known
        std::size_t runs;
    };
    // Four articles of 3000 bytes, the last one 2000: 11000 bytes.
    const Case cases[] = {{0, 4}, {1000, 11}, {3000, 4}, {4500, 5}, {20000, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sliceSize);
        TempDir folder;
        auto data = RandomBytes(11000, 5);
        std::vector<std::uint8_t> scratch;
        auto store = InPlaceStore::Open(folder.path());
        store->CutRunsAt(c.sliceSize);
        for (std::size_t n : {3, 1, 4, 2})
            ASSERT_TRUE(
                store->Place("id" + std::to_string(n), YEncPartArticle("f.bin", data, n, 4, kPart), scratch));
        auto runs = store->Runs();
        EXPECT_EQ(runs.size(), c.runs);
        std::uint64_t next = 0;
        for (const auto& run : runs) {
            EXPECT_EQ(run.offset, next);
            EXPECT_EQ(run.crc, TestCrc32(data.substr(run.offset, run.size))) << run.offset;
            if (c.sliceSize) {
                EXPECT_EQ(run.offset / c.sliceSize, (run.offset + run.size - 1) / c.sliceSize)
                    << "a run within one slice";
            }
            next = run.offset + run.size;
        }
        EXPECT_EQ(next, data.size());
        store->Remove();
    }
}

TEST(InPlaceStoreTest, FilesThatDisagreeAreForgotten) {
    struct Case {
        const char* name;
        bool dropRecord;
        std::uintmax_t dataSize; // 0: as written
    };
    const Case cases[] = {{"data without a record", true, 0}, {"data of another size", false, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto data = RandomBytes(2 * kPart, 4);
        std::vector<std::uint8_t> scratch;
        {
            auto store = InPlaceStore::Open(folder.path());
            ASSERT_TRUE(store->Place("id1", YEncPartArticle("f.bin", data, 1, 2, kPart), scratch));
        }
        if (c.dropRecord)
            std::filesystem::remove(folder / "in-place.record");
        if (c.dataSize)
            std::filesystem::resize_file(folder / "in-place.data", c.dataSize);
        auto store = InPlaceStore::Open(folder.path());
        EXPECT_FALSE(store->Holds("id1"));
        EXPECT_FALSE(std::filesystem::exists(folder / "in-place.data"));
    }
}

} // namespace
} // namespace tarvik::test

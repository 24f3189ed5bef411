#include "par2/QuickVerify.h"
#include "Par2Maker.h"
#include "decoding/Crc32.h"
#include "par2/Par2Verify.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

namespace tarvik::par2 {
namespace {

std::vector<ArticleCrc> Articles(const std::string& bytes, std::size_t articleSize) {
    std::vector<ArticleCrc> articles;
    for (std::size_t at = 0; at < bytes.size(); at += articleSize) {
        auto piece = bytes.substr(at, articleSize);
        articles.push_back({at, piece.size(), Crc32(piece)});
    }
    return articles;
}

std::uint32_t PaddedCrc(const std::string& bytes, std::size_t start, std::size_t sliceSize) {
    auto slice = bytes.substr(start, sliceSize);
    slice.resize(sliceSize, '\0');
    return Crc32(slice);
}

struct LayoutCase {
    std::size_t length;
    std::size_t sliceSize;
    std::size_t articleSize;
    std::size_t known; // slices whose CRC the articles give
};

TEST(QuickVerifyTest, SliceCrcsComeFromArticleCrcsWhereBoundsMeet) {
    const LayoutCase cases[] = {
        {10000, 1000, 1000, 10}, // one article per slice
        {10000, 2000, 500, 5},   // several articles per slice
        {10300, 2000, 500, 6},   // a short last slice, padded with zeros
        {10000, 1000, 2000, 0},  // articles hold two slices: no slice ends on an article bound
        {10000, 1000, 700, 0},   // bounds meet at 0 and 7000 only, never at both ends of a slice
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << "/" << c.sliceSize << "/" << c.articleSize);
        auto bytes = tarvik::test::RandomBytes(c.length, 21);
        auto articles = Articles(bytes, c.articleSize);
        auto crcs = SliceCrcsFromArticles(articles, c.sliceSize, c.length);
        std::size_t known = 0;
        for (std::size_t i = 0; i < crcs.size(); ++i) {
            if (!crcs[i])
                continue;
            ++known;
            EXPECT_EQ(*crcs[i], PaddedCrc(bytes, i * c.sliceSize, c.sliceSize)) << "slice " << i;
        }
        EXPECT_EQ(known, c.known);
    }
}

TEST(QuickVerifyTest, FileIsPassedFailedOrLeftToReading) {
    auto bytes = tarvik::test::RandomBytes(5000, 3);
    SetFile file;
    file.description.length = bytes.size();
    for (std::size_t start = 0; start < bytes.size(); start += 1000)
        file.slices.push_back({{}, PaddedCrc(bytes, start, 1000)});

    EXPECT_EQ(QuickVerify(file, 1000, Articles(bytes, 500)), std::optional<bool>(true));
    auto damaged = Articles(bytes, 500);
    damaged[3].crc ^= 1;
    EXPECT_EQ(QuickVerify(file, 1000, damaged), std::optional<bool>(false));
    // Articles that miss a piece, or do not meet slice bounds, say nothing.
    auto gap = Articles(bytes, 500);
    gap.erase(gap.begin() + 2);
    EXPECT_EQ(QuickVerify(file, 1000, gap), std::nullopt);
    EXPECT_EQ(QuickVerify(file, 1000, Articles(bytes, 700)), std::nullopt);
}

// The verify of a set takes a file whose download noted runs that give every slice's CRC as
// intact without reading it; runs that say nothing or disagree leave it to the read, which then
// judges the file as it is.
TEST(QuickVerifyTest, TheVerifyTakesAFileFromItsRunsOnlyWhereTheyTellAndAgree) {
    struct Case {
        const char* name;
        std::size_t firstRun;   // a first run of this size (an article placed before the slice size
                                // was known); 0: none
        std::size_t runSize;    // the runs after it, end to end
        bool spoilRun;          // one run's CRC is wrong
        std::size_t spoiltByte; // this byte of the file differs from what the runs were noted for; 0: none
        std::size_t fromRuns;
        FileState state;
    };
    const Case cases[] = {
        {"runs cut at the slices", 0, 1000, false, 0, 1, FileState::Intact},
        {"runs of half a slice", 0, 500, false, 0, 1, FileState::Intact},
        {"runs across slice bounds", 0, 700, false, 0, 0, FileState::Intact},
        {"a run that disagrees", 0, 1000, true, 0, 0, FileState::Intact},
        {"runs across slice bounds, the file damaged", 0, 700, false, 4321, 0, FileState::Damaged},
        {"the first two slices unknown to the runs, read", 1500, 500, false, 0, 1, FileState::Intact},
        {"the first two slices unknown to the runs, one damaged", 1500, 500, false, 700, 0,
         FileState::Damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tarvik::test::TempDir folder;
        auto contents = test::MakeSet(folder.path(), {{"a.bin", 9500}}, 1000, 2);
        std::vector<CrcRun> runs;
        if (c.firstRun)
            runs.push_back({0, c.firstRun, Crc32(contents[0].substr(0, c.firstRun))});
        for (auto run : Articles(contents[0].substr(c.firstRun), c.runSize))
            runs.push_back({run.offset + c.firstRun, run.size, run.crc});
        if (c.spoilRun)
            runs[2].crc ^= 1;
        if (c.spoiltByte) {
            auto spoilt = contents[0];
            spoilt[c.spoiltByte] ^= 1;
            std::ofstream(folder / "a.bin", std::ios::binary) << spoilt;
        }
        auto set = ReadPar2Set({folder / "set.par2"});
        KnownCrcRuns known = [&](const std::filesystem::path& file) -> std::optional<std::vector<CrcRun>> {
            if (file != folder / "a.bin")
                return std::nullopt;
            return runs;
        };
        auto result = VerifySet(set, folder.path(), {folder / "set.par2"}, {}, known);
        ASSERT_EQ(result.files.size(), 1u);
        EXPECT_EQ(result.verifiedFromRuns, c.fromRuns);
        EXPECT_EQ(result.files[0].state, c.state);
    }
}

} // namespace
} // namespace tarvik::par2

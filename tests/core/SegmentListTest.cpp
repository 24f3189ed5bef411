/*
 * Tests the Segments field codec and the owned lists TSegmentList and TImportFileList. The codec
 * splits stored text into message IDs, writes IDs back with each followed by CRLF, and reads a
 * field into a segment list. The owned lists keep each item at the same address while more are
 * added, and support erase, at and clear.
 */
#include "core/tables/SegmentList.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using namespace std::string_literals;

struct SplitCase {
    std::string value;
    std::vector<std::string> lines;
};

TEST(SegmentsFieldTest, SplitsLinesByTheFieldRules) {
    // CRLF, a lone LF and a lone CR each end a line, so CR CR LF ends one line and then an empty
    // one, and LF CR does the same. A last line without an ending still counts. A NUL ends the
    // whole field: text before it on its line is kept, and nothing after it is read, so "\0" alone
    // gives no lines. Spaces and tabs inside a line are kept.
    const std::vector<SplitCase> cases = {
        {"m1\r\nm2\r\n", {"m1", "m2"}},
        {"m1\r\nm2", {"m1", "m2"}},
        {"m1\nm2", {"m1", "m2"}},
        {"m1\rm2\r", {"m1", "m2"}},
        {"m1\r\r\nm2", {"m1", "", "m2"}},
        {"m1\n\rm2", {"m1", "", "m2"}},
        {"\r\n", {""}},
        {"\n\n", {"", ""}},
        {"\r\nm1", {"", "m1"}},
        {"", {}},
        {"\0"s, {}},
        {"m1\0m2\r\n"s, {"m1"}},
        {"m1\r\n\0m2\r\n"s, {"m1"}},
        {"m1\r\0\nm2"s, {"m1"}},
        {" m1\r\n\tm2 \r\n", {" m1", "\tm2 "}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitSegmentsField(c.value), c.lines) << "value: " << testing::PrintToString(c.value);
}

TEST(SegmentsFieldTest, WritesEveryIdFollowedByCrLfExactlyAsGiven) {
    EXPECT_EQ(WriteSegmentsField(std::vector<std::string>{}), "");
    // An empty ID is still written as a line, so one empty ID gives a lone CRLF while no IDs give
    // empty text.
    EXPECT_EQ(WriteSegmentsField(std::vector<std::string>{""}), "\r\n");

    // Fetch order is list order, whatever the segment numbers say.
    TSegmentList segments;
    for (auto [number, id] : {std::pair{3, " a@x"}, {1, "b@x "}, {2, "c@x"}}) {
        auto& segment = segments.add();
        segment.Number = number;
        segment.MessageID = id;
    }
    // Leading and trailing spaces in the IDs survive, so the writer trims nothing.
    EXPECT_EQ(WriteSegmentsField(segments), " a@x\r\nb@x \r\nc@x\r\n");
}

TEST(SegmentsFieldTest, ReadingGivesTheWrittenIdsBackWithoutSizesOrNumbers) {
    const std::vector<std::string> ids = {" lead@x", "", "trail@x\t", "plain@x"};
    // Reading fills only MessageID, and an empty ID in the middle still becomes its own segment,
    // so the count matches the written list.
    auto segments = ReadSegmentsField(WriteSegmentsField(ids));
    ASSERT_EQ(segments.count(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(segments[i].MessageID, ids[i]);
        EXPECT_EQ(segments[i].Bytes, "");
        EXPECT_EQ(segments[i].Number, 0);
    }
    EXPECT_EQ(SplitSegmentsField(WriteSegmentsField(ids)), ids);
}

// Only the count and the first and last of 100,000 IDs are checked after a write and read.
TEST(SegmentsFieldTest, HandlesALargeFileInOnePass) {
    constexpr int kSegments = 100'000;
    TImportFileList files;
    auto& file = files.add();
    for (int i = 0; i < kSegments; ++i)
        file.Segments.add().MessageID = "part" + std::to_string(i) + "@example";

    auto read = ReadSegmentsField(WriteSegmentsField(file.Segments));
    ASSERT_EQ(read.count(), std::size_t{kSegments});
    EXPECT_EQ(read[0].MessageID, "part0@example");
    EXPECT_EQ(read[kSegments - 1].MessageID, "part99999@example");
}

TEST(OwnedListTest, ItemReferencesSurviveLaterAdds) {
    TImportFileList files;
    auto& first = files.add();
    first.SubjectID = "007";
    first.Groups.push_back("alt.binaries.test");
    auto& firstSegment = first.Segments.add();
    firstSegment.MessageID = "first@x";

    // Each round adds both a file and a segment of the first file, so the outer and the inner list
    // both grow by 100,000 items. The address checks afterwards show that neither list moved an
    // item that was already held.
    for (int i = 0; i < 100'000; ++i) {
        files.add().SubjectID = std::to_string(i);
        first.Segments.add();
    }
    EXPECT_EQ(&files[0], &first);
    EXPECT_EQ(&first.Segments[0], &firstSegment);
    EXPECT_EQ(first.SubjectID, "007");
    EXPECT_EQ(firstSegment.MessageID, "first@x");
    EXPECT_EQ(files.count(), 100'001u);
}

TEST(OwnedListTest, ErasesAtAPositionAndClears) {
    TSegmentList segments;
    for (const char* id : {"a", "b", "c"})
        segments.add().MessageID = id;

    // Erasing index 1 of a, b, c leaves a and c and a count of 2, so at(2) throws out_of_range.
    // After clear, a new add gives a default item with an empty MessageID.
    segments.erase(1);
    std::vector<std::string> left;
    for (const auto& segment : segments)
        left.push_back(segment.MessageID);
    EXPECT_EQ(left, (std::vector<std::string>{"a", "c"}));
    EXPECT_THROW(segments.at(2), std::out_of_range);

    segments.clear();
    EXPECT_TRUE(segments.empty());
    EXPECT_EQ(segments.add().MessageID, "");
}

} // namespace
} // namespace tarvik

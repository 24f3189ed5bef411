// The monitor list and the captions of the monitors' buttons.
#include "search/MonitorList.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(MonitorList, ButtonCaptionsKeepEightWholeCharacters) {
    const struct {
        const char* name;
        std::string words;
        std::string caption;
    } cases[] = {
        {"short", "rivers", "rivers"},
        {"exactly eight", "abcdefgh", "abcdefgh"},
        {"nine", "mountains", "mountain..."},
        {"empty", "", ""},
        // Two bytes a character: eight characters are sixteen bytes.
        {"Cyrillic", "\xd0\xbd\xd0\xb0\xd0\xb1\xd0\xbb\xd1\x8e\xd0\xb4\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5",
         "\xd0\xbd\xd0\xb0\xd0\xb1\xd0\xbb\xd1\x8e\xd0\xb4\xd0\xb5\xd0\xbd..."},
        {"Cyrillic of eight", "\xd0\xbd\xd0\xb0\xd0\xb1\xd0\xbb\xd1\x8e\xd0\xb4\xd0\xb5\xd0\xbd",
         "\xd0\xbd\xd0\xb0\xd0\xb1\xd0\xbb\xd1\x8e\xd0\xb4\xd0\xb5\xd0\xbd"},
        // Three bytes a character: six of them are more than eight bytes and still fit.
        {"Japanese of six", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\xa4\x9c\xe7\xb4\xa2",
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\xa4\x9c\xe7\xb4\xa2"},
        // Four-byte characters after plain ones: the cut falls between characters.
        {"emoji", "abcdefg\xf0\x9f\x8c\x8a\xf0\x9f\x8c\x8a", "abcdefg\xf0\x9f\x8c\x8a..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ButtonCaptionFor(c.words), c.caption) << c.name;
}

TEST(MonitorList, AddGivesAnEmptyMonitorAndDeleteMovesTheLaterOnesUp) {
    TMonitorList list;
    for (const char* words : {"alpha", "bravo", "charlie"}) {
        auto& added = list.Add();
        EXPECT_EQ(added.SearchText, "");
        EXPECT_EQ(added.ButtonCaption, "");
        EXPECT_FALSE(added.AutoDownload);
        EXPECT_EQ(added.Worker, nullptr);
        EXPECT_FALSE(added.WorkerRunning());
        ASSERT_NE(added.Table, nullptr);
        EXPECT_TRUE(added.Table->empty());
        added.SearchText = words;
    }
    ASSERT_EQ(list.Count(), 3u);
    // Each monitor has a table of its own, and it goes where the monitor goes.
    list.Items(2).Table->append(ResultRecord{});
    const auto* charlieTable = list.Items(2).Table.get();
    const auto* charlie = &list.Items(2);
    auto bravo = list.Watch(1);

    list.Delete(1);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Items(0).SearchText, "alpha");
    EXPECT_EQ(list.Items(1).SearchText, "charlie");
    EXPECT_EQ(&list.Items(1), charlie);
    EXPECT_EQ(list.Items(1).Table.get(), charlieTable);
    EXPECT_EQ(list.Items(1).Table->count(), 1u);
    EXPECT_TRUE(list.Items(0).Table->empty());
    EXPECT_TRUE(bravo.expired());
    EXPECT_EQ(list.IndexOf(charlie), 1u);
    EXPECT_EQ(list.HoldingWorker(nullptr), nullptr);

    EXPECT_THROW(list.Delete(2), std::out_of_range);
    EXPECT_THROW(list.Items(2), std::out_of_range);
    list.Clear();
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.IndexOf(charlie), std::nullopt);
}

} // namespace
} // namespace tarvik

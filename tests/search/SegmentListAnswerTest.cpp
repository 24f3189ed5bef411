// Reading segment lists: crafted answers for the damage a real service never sends, and the real
// service's answer for an indexed NZB.
#include "search/SegmentListAnswer.h"

#include "support/AnswerBytes.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using test::SegmentListHeader;
using test::SegmentRecord;

std::vector<std::string> messageIds(const TSegmentList& segments) {
    std::vector<std::string> ids;
    for (const auto& s : segments)
        ids.push_back(s.MessageID);
    return ids;
}

TEST(SegmentListAnswer, RecordsGiveNumberBytesAndMessageIdInOrder) {
    auto body = SegmentListHeader() + SegmentRecord(2, 1000, "b@x") + SegmentRecord(1, -5, "a@x");
    auto segments = ParseSegmentList(body);
    ASSERT_EQ(segments.count(), 2u);
    EXPECT_EQ(segments[0].Number, 2);
    EXPECT_EQ(segments[0].Bytes, "1000");
    EXPECT_EQ(segments[0].MessageID, "b@x");
    EXPECT_EQ(segments[1].Number, 1);
    EXPECT_EQ(segments[1].Bytes, "-5");
}

TEST(SegmentListAnswer, DamagedAnswers) {
    auto three = SegmentListHeader() + SegmentRecord(1, 10, "a@x") + SegmentRecord(2, 10, "b@x") +
                 SegmentRecord(3, 10, "c@x");
    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> ids;
    } cases[] = {
        {"only the header", SegmentListHeader(), {}},
        {"header cut short", SegmentListHeader().substr(0, 44), {}},
        {"empty", "", {}},
        {"last record without its NUL", three.substr(0, three.size() - 1), {"a@x", "b@x"}},
        {"last record cut in its integers", three.substr(0, three.size() - 10), {"a@x", "b@x"}},
        {"empty message-id", SegmentListHeader() + SegmentRecord(1, 1, ""), {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageIds(ParseSegmentList(c.body)), c.ids) << c.name;
}

TEST(SegmentListAnswer, AStopEndsTheReadingBetweenRecords) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(ParseSegmentList(SegmentListHeader() + SegmentRecord(1, 1, "a@x"), stop.get_token()).count(),
              0u);
}

class SegmentListService : public test::ServiceFixture {};

TEST_F(SegmentListService, TheServiceListsTheSegmentsOfAnIndexedFileInFetchOrder) {
    test::NzbFileSpec file;
    file.subject = "ordered";
    file.segments = {{3, 300, "c@example"}, {1, 100, "a@example"}, {2, 200, "<b@example>"}};
    auto ids = server.addNzb(test::MakeNzb({file}));
    ASSERT_EQ(ids.size(), 1u);

    SettingsStore settings(settingsFile());
    auto body = FetchSegmentList(settings.settings(), std::to_string(ids[0]));
    ASSERT_GE(body.size(), kSegmentListHeaderBytes);
    EXPECT_EQ(body.substr(4, 4), test::Le32(ids[0])) << "the header names the file";
    EXPECT_EQ(body.substr(8, 4), test::Le32(3)) << "and counts its segments";
    auto segments = ParseSegmentList(body);
    EXPECT_EQ(messageIds(segments), (std::vector<std::string>{"a@example", "b@example", "c@example"}));
    ASSERT_EQ(segments.count(), 3u);
    EXPECT_EQ(segments[1].Number, 2);
    EXPECT_EQ(segments[1].Bytes, "200");
}

TEST_F(SegmentListService, RefusedAccountsAndUnknownIdentifiersFailWithTheReason) {
    SettingsStore settings(settingsFile());
    const struct {
        std::string password, id, inMessage;
    } cases[] = {
        {kPassword, "999", "404"},
        {"wrong", "1", "401"},
        {kPassword, "x1", "400"},
    };
    for (const auto& c : cases) {
        auto account = settings.settings();
        account.Password = c.password;
        try {
            FetchSegmentList(account, c.id);
            ADD_FAILURE() << c.id << " passed";
        } catch (const ServiceRequestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.inMessage), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace tarvik

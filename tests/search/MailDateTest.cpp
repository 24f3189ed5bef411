// Feed dates in the forms indexers write them, turned into UTC.
#include "search/MailDate.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// Each case pairs a header date with its expected UTC text, or with nullopt where ParseMailDate
// must refuse it; the zone offset is subtracted, so 13:06:54 at +0200 becomes 11:06:54 and 00:30
// at +0100 rolls back into the previous day.
TEST(MailDate, DatesOfEveryZoneFormBecomeUtc) {
    const struct {
        std::string text;
        std::optional<std::string> utc;
    } cases[] = {
        {"Wed, 05 Apr 2017 13:06:54 +0200", "2017-04-05 11:06:54"},
        {"Mon, 27 Feb 2012 11:09:39 -0500", "2012-02-27 16:09:39"},
        {"Sun, 11 Oct 2015 17:34:17 +0000", "2015-10-11 17:34:17"},
        {"Tue, 18 Aug 2015 10:52:02 -0600", "2015-08-18 16:52:02"},
        {"11 Oct 2015 17:34:17 GMT", "2015-10-11 17:34:17"},
        {"Sat, 1 Jan 2000 00:30 +0100", "1999-12-31 23:30:00"},
        {"Thu, 29 Feb 24 12:00:00 EST", "2024-02-29 17:00:00"},
        {"Fri, 31 Dec 1999 23:59:59 +0530", "1999-12-31 18:29:59"},
        {"", std::nullopt},
        {"2017-04-05T11:06:54Z", std::nullopt},
        {"Wed, 05 Foo 2017 13:06:54 +0200", std::nullopt},
        {"Wed, 05 Apr 2017 25:06:54 +0200", std::nullopt},
        {"Wed, 05 Apr 2017 13:06:54 +02", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto seconds = ParseMailDate(c.text);
        // A mismatch ends the whole test here, so later cases go unchecked; the streamed text
        // names the failing date.
        ASSERT_EQ(seconds.has_value(), c.utc.has_value()) << c.text;
        if (seconds) {
            EXPECT_EQ(FormatUtcDate(*seconds), *c.utc) << c.text;
        }
    }
}

TEST(MailDate, DatesBefore1970AreWrittenAsDates) {
    EXPECT_EQ(FormatUtcDate(0), "1970-01-01 00:00:00");
    // One second before zero must print as the last second of the previous day, so negative counts
    // are formatted, not refused.
    EXPECT_EQ(FormatUtcDate(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(FormatUtcDate(951782400), "2000-02-29 00:00:00");
}

} // namespace
} // namespace tarvik

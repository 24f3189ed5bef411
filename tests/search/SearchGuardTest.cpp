// The rules in front of a search: length after trimming, spacing by the time of day, one search at
// a time, and the order in which a refusal is told.
#include "search/SearchGuard.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// A time of day is a duration since midnight, built by adding hours, minutes, seconds and optional
// milliseconds.
TimeOfDay at(int h, int m, int s, int ms = 0) {
    return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s) +
           std::chrono::milliseconds(ms);
}

// Only blanks and control characters at either end are removed, tab, CR, LF, 0x01 and 0x7f among
// them; the inner double space and the non-ASCII bytes stay.
TEST(SearchGuard, WordsAreTrimmedOfBlanksAndControlCharactersOnly) {
    const struct {
        std::string typed;
        std::string trimmed;
    } cases[] = {
        {"  linux iso  ", "linux iso"},
        {"\t\r\nabc\x01", "abc"},
        {"a  b", "a  b"},
        {"    ", ""},
        {"\x7f"
         "abcd",
         "abcd"},
        {"caf\xc3\xa9 ", "caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrimSearchWords(c.typed), c.trimmed) << c.typed;
}

// The result is the absolute difference, cut to whole seconds: 15.9 gives 15, and 23:59:59 against
// 00:00:05 gives 86394 because midnight is not crossed.
TEST(SearchGuard, SecondsBetweenTimesOfDayAreCutAndIgnoreTheDate) {
    const struct {
        TimeOfDay a, b;
        std::int64_t seconds;
    } cases[] = {
        {at(10, 0, 0), at(10, 0, 15, 900), 15},
        {at(10, 0, 16), at(10, 0, 0), 16},
        {at(23, 59, 59), at(0, 0, 5), 86394},
        // The same time of day on the next day is no time at all.
        {at(10, 0, 0), at(10, 0, 10), 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecondsBetween(c.a, c.b), c.seconds);
    // Going back two minutes from 00:01 wraps to 23:59 of the same clock.
    EXPECT_EQ(TimeOfDayBefore(at(0, 1, 0), 2min), at(23, 59, 0));
    EXPECT_EQ(TimeOfDayBefore(at(12, 0, 0), 2min), at(11, 58, 0));
}

// The checks run in order: length before spacing, and spacing before the busy state; fewer than 16
// whole seconds since the last search is too soon, so 15.9 s is refused, and length counts
// characters, not bytes.
TEST(SearchGuard, TheFirstApplicableRefusalIsTold) {
    const TimeOfDay started = at(10, 0, 0);
    const struct {
        const char* name;
        std::string words; // already trimmed
        bool idle, allowed;
        TimeOfDay now;
        SearchRefusal refusal;
    } cases[] = {
        {"four characters", "abcd", true, true, at(10, 0, 16), SearchRefusal::None},
        {"three characters", "abc", true, true, at(10, 0, 16), SearchRefusal::TooShort},
        {"four letters of another script", "\xd0\xb4\xd0\xbe\xd0\xbc\xd0\xb0", true, true, at(10, 0, 16),
         SearchRefusal::None},
        {"three two-byte letters", "\xd0\xb4\xd0\xbe\xd0\xbc", true, true, at(10, 0, 16),
         SearchRefusal::TooShort},
        {"10 s later", "abcd", true, true, at(10, 0, 10), SearchRefusal::TooSoon},
        {"15.9 s later", "abcd", true, true, at(10, 0, 15, 900), SearchRefusal::TooSoon},
        {"16 s later", "abcd", true, true, at(10, 0, 16), SearchRefusal::None},
        {"too short and too soon", "ab", true, true, at(10, 0, 1), SearchRefusal::TooShort},
        {"running, 20 s later", "abcd", false, true, at(10, 0, 20), SearchRefusal::Busy},
        {"running, 5 s later", "abcd", false, true, at(10, 0, 5), SearchRefusal::TooSoon},
        {"stopping", "abcd", false, false, at(10, 1, 0), SearchRefusal::Busy},
        {"next day, same time plus 10 s", "abcd", true, true, at(10, 0, 10), SearchRefusal::TooSoon},
    };
    for (const auto& c : cases) {
        SearchGuardState state;
        state.SearchIdle = c.idle;
        state.SearchAllowed = c.allowed;
        state.LastSearchTime = started;
        EXPECT_EQ(CheckSearchStart(state, c.words, c.now), c.refusal) << c.name;
    }
}

// With a default state, the last search is set two minutes before now, even across midnight, so
// the gap is always far more than the spacing.
TEST(SearchGuard, TheFirstSearchAfterStartUpIsNeverTooSoon) {
    for (const auto now : {at(0, 0, 0), at(0, 1, 59), at(12, 0, 0), at(23, 59, 59, 999)}) {
        SearchGuardState state;
        state.LastSearchTime = TimeOfDayBefore(now, 2min);
        EXPECT_EQ(CheckSearchStart(state, "abcd", now), SearchRefusal::None) << now.count();
    }
}

TEST(SearchGuard, StatusTexts) {
    // The spacing is passed in rather than fixed, Busy gets no text, and the searching text keeps
    // the untrimmed words.
    EXPECT_EQ(RefusalText(SearchRefusal::TooShort, 15), "Search must be greater than 3 characters!");
    EXPECT_EQ(RefusalText(SearchRefusal::TooSoon, 15), "Search must be 15 seconds apart!");
    EXPECT_EQ(RefusalText(SearchRefusal::Busy, 15), "");
    EXPECT_EQ(SearchingForText("  linux iso  "), "Searching for   linux iso  ...");
    EXPECT_EQ(SearchTookText(3), "Search took 3 seconds.");
}

} // namespace
} // namespace tarvik

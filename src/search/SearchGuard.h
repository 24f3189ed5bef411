// The rules in front of a search of the Search Area (and of a new monitor): words long enough
// once trimmed, searches far enough apart by the time of day, one search at a time; and the
// status texts that tell the person about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

// A time of day: milliseconds since midnight, no date.
using TimeOfDay = std::chrono::milliseconds;
inline constexpr TimeOfDay kOneDay = std::chrono::hours(24);

// The current local time of day.
TimeOfDay CurrentTimeOfDay();
// `time` moved back by `by`, wrapped into the day.
TimeOfDay TimeOfDayBefore(TimeOfDay time, std::chrono::milliseconds by);
// The absolute difference of two times of day in whole seconds, cut, not rounded.
std::int64_t SecondsBetween(TimeOfDay a, TimeOfDay b);

// The words without leading and trailing blanks and control characters.
std::string TrimSearchWords(std::string_view words);
// Characters, not bytes, of UTF-8 text: words in any script count alike.
std::size_t CharacterCount(std::string_view utf8);

inline constexpr std::size_t kMinimumSearchLength = 4;
inline constexpr int kSearchSpacing = 15; // seconds

struct SearchGuardState {
    bool SearchIdle = true;
    bool SearchAllowed = true;
    TimeOfDay LastSearchTime{0};
    int SearchSpacing = kSearchSpacing;
};

enum class SearchRefusal {
    None,     // the search may start
    TooShort, // fewer than four characters once trimmed
    TooSoon,  // the spacing is not over
    Busy,     // a search is running or stopping; nothing is said
};

// The first reason that applies, in the order the person is told.
SearchRefusal CheckSearchStart(const SearchGuardState& state, std::string_view trimmedWords, TimeOfDay now);
// The status text of a refusal; empty for None and Busy.
std::string RefusalText(SearchRefusal refusal, int spacing);

std::string SearchingForText(std::string_view wordsAsTyped);
std::string SearchTookText(std::int64_t seconds);
inline const std::string kCancellingSearchText = "Cancelling Search";

} // namespace tarvik

/*
 * Provides the time-of-day arithmetic and text checks that decide whether a search may start, and
 * the status texts that report it. Times are milliseconds since local midnight, so spacing is
 * measured within a day, without dates.
 */
#include "search/SearchGuard.h"

#include <ctime>

namespace tarvik {

TimeOfDay CurrentTimeOfDay() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The milliseconds come from the clock itself, since std::tm holds whole seconds only.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()) % 1000;
    return hours(local.tm_hour) + minutes(local.tm_min) + std::chrono::seconds(local.tm_sec) + millis;
}

TimeOfDay TimeOfDayBefore(TimeOfDay time, std::chrono::milliseconds by) {
    // The remainder keeps the sign of the difference, so a negative one is brought into the day.
    // For example, 5 s before 00:00:03 gives -2000 ms, which becomes 86 398 000 ms, or 23:59:58.
    auto moved = (time - by) % kOneDay;
    return moved < TimeOfDay::zero() ? moved + kOneDay : moved;
}

std::int64_t SecondsBetween(TimeOfDay a, TimeOfDay b) {
    // The difference is not wrapped around midnight: 23:59:58 and 00:00:02 are 86 396 seconds
    // apart, not 4.
    const auto difference = a > b ? a - b : b - a;
    return std::chrono::duration_cast<std::chrono::seconds>(difference).count();
}

std::string TrimSearchWords(std::string_view words) {
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; };
    while (!words.empty() && isBlank(words.front()))
        words.remove_prefix(1);
    while (!words.empty() && isBlank(words.back()))
        words.remove_suffix(1);
    return std::string(words);
}

std::size_t CharacterCount(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

SearchRefusal CheckSearchStart(const SearchGuardState& state, std::string_view trimmedWords, TimeOfDay now) {
    const bool longEnough = CharacterCount(trimmedWords) >= kMinimumSearchLength;
    // The spacing must be strictly exceeded: with 15, a search 15.9 s after the last is cut to 15
    // seconds and refused as too soon.
    const bool spaced = SecondsBetween(state.LastSearchTime, now) > state.SearchSpacing;
    if (longEnough && state.SearchAllowed && state.SearchIdle && spaced)
        return SearchRefusal::None;
    if (!longEnough)
        return SearchRefusal::TooShort;
    if (!spaced)
        return SearchRefusal::TooSoon;
    return SearchRefusal::Busy;
}

std::string RefusalText(SearchRefusal refusal, int spacing) {
    switch (refusal) {
    case SearchRefusal::TooShort:
        return "Search must be greater than 3 characters!";
    case SearchRefusal::TooSoon:
        return "Search must be " + std::to_string(spacing) + " seconds apart!";
    default:
        return {};
    }
}

std::string SearchingForText(std::string_view wordsAsTyped) {
    return "Searching for " + std::string(wordsAsTyped) + "...";
}

std::string SearchTookText(std::int64_t seconds) {
    return "Search took " + std::to_string(seconds) + " seconds.";
}

} // namespace tarvik

/*
 * Converts a mail-style date (weekday, day, month name, year, time and zone) into seconds since
 * 1970 in UTC, and formats such a count back as "YYYY-MM-DD HH:MM:SS". A Cursor walks the text
 * once from left to right and reads each field in turn. daysFromCivil, together with the inverse
 * arithmetic in FormatUtcDate, turns dates into day counts and back.
 */
#include "search/MailDate.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace tarvik {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts January and February as the last two months of the year before, so a leap day falls
    // at the end of the counted year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    void skipSpaces() {
        // Commas count as blanks, so a weekday written as "Tue," ends cleanly.
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == ','))
            ++at_;
    }
    bool done() const { return at_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[at_]; }
    bool take(char c) {
        if (peek() != c)
            return false;
        ++at_;
        return true;
    }
    std::string_view word() {
        const auto start = at_;
        while (!done() && std::isalpha(static_cast<unsigned char>(text_[at_])))
            ++at_;
        return text_.substr(start, at_ - start);
    }
    // Up to `most` digits; nothing when there are fewer than `least`.
    std::optional<int> number(int least, int most) {
        int value = 0;
        int digits = 0;
        while (digits < most && !done() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
            value = value * 10 + (text_[at_++] - '0');
            ++digits;
        }
        if (digits < least)
            return std::nullopt;
        return value;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<unsigned> monthOf(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (sameLetters(name.substr(0, 3), kMonths[i]) && name.size() >= 3)
            return i + 1;
    return std::nullopt;
}

// Minutes east of UTC of a zone name.
int zoneMinutes(std::string_view name) {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
        {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60},
    };
    for (const auto& [zone, minutes] : kZones)
        if (sameLetters(name, zone))
            return minutes;
    // Zones not listed, and a missing zone, count as UTC.
    return 0;
}

} // namespace

std::optional<std::int64_t> ParseMailDate(std::string_view text) {
    Cursor in(text);
    in.skipSpaces();
    if (std::isalpha(static_cast<unsigned char>(in.peek()))) {
        in.word(); // the weekday says nothing the date does not
        in.skipSpaces();
    }
    const auto day = in.number(1, 2);
    in.skipSpaces();
    const auto month = monthOf(in.word());
    in.skipSpaces();
    auto year = in.number(2, 4);
    in.skipSpaces();
    const auto hour = in.number(1, 2);
    // Day, month, year and hour are all required, and a colon must follow the hour.
    if (!day || !month || !year || !hour || !in.take(':'))
        return std::nullopt;
    const auto minute = in.number(2, 2);
    // Seconds are optional and default to 0; a second of 60 is let through below.
    std::optional<int> second = 0;
    if (in.take(':'))
        second = in.number(2, 2);
    if (!minute || !second || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    if (*year < 100)
        *year += *year < 50 ? 2000 : 1900;
    in.skipSpaces();
    int offset = 0;
    if (in.peek() == '+' || in.peek() == '-') {
        const bool east = in.take('+');
        if (!east)
            in.take('-');
        const auto hhmm = in.number(4, 4);
        if (!hhmm)
            return std::nullopt;
        // Example: "-0130" gives hhmm 130, so 1*60+30 = 90 minutes, negated to -90 for a zone west
        // of UTC.
        offset = (*hhmm / 100 * 60 + *hhmm % 100) * (east ? 1 : -1);
    } else {
        offset = zoneMinutes(in.word());
    }
    const std::int64_t local = daysFromCivil(*year, *month, static_cast<unsigned>(*day)) * 86400 +
                               *hour * 3600 + *minute * 60 + *second;
    // Subtracting the offset turns local time into UTC, so the -90 above adds 5400 seconds.
    return local - static_cast<std::int64_t>(offset) * 60;
}

std::string FormatUtcDate(std::int64_t secondsSince1970) {
    std::int64_t days = secondsSince1970 / 86400;
    std::int64_t rest = secondsSince1970 % 86400;
    // Division truncates toward zero, so -1 second gives 0 days and a rest of -1; this turns that
    // into day -1 at 86399 seconds, shown as 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date of a day count (the inverse of daysFromCivil).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 fall in the next calendar year of the March-based count, hence the +1.
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

} // namespace tarvik

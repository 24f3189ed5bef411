// Dates as RSS feeds write them ("Wed, 05 Apr 2017 13:06:54 +0200"), turned into UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Seconds since 1970 (UTC) of a date with an optional weekday, a two- or four-digit year, optional
// seconds and a zone as "+hhmm"/"-hhmm" or a name (GMT, UT, UTC, Z, EST, EDT, CST, CDT, MST, MDT,
// PST, PDT; an unknown name counts as UTC). Nothing when the text is no such date.
std::optional<std::int64_t> ParseMailDate(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" of seconds since 1970, UTC: the form the result grid shows.
std::string FormatUtcDate(std::int64_t secondsSince1970);

} // namespace tarvik

// What the header scan reads from an article's overview: the part counter of a binary post's
// subject ("name.ext" yEnc (k/n), [i/N] - "name.ext" yEnc (k/n), name.ext (k/n), with leading
// zeros or a size after the counter), the posting date, and the groups of its Xref. Every text
// that leaves here is clean: no control characters, valid UTF-8, within the service's limits.
#pragma once

#include "indexd/NzbReader.h"
#include "indexd/SearchQuery.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::indexd {

// The most parts one posted file may have: at 750 kB a part, files of more than 700 GB. A larger
// counter is taken for damage, not for a file.
inline constexpr std::int64_t kMaxPartsPerFile = 1'000'000;

enum class SubjectVerdict {
    Part,       // a part of a binary post
    NoCounter,  // no "(k/n)": not a binary post
    BadCounter, // a counter that names no part: (0/5), (6/5), (1/0), a huge n
};

struct BinarySubject {
    SubjectVerdict verdict = SubjectVerdict::NoCounter;
    std::int32_t part = 0;  // k
    std::int32_t total = 0; // n
    // The subject without its counter: what every part of the file shares.
    std::string key;
    // The subject as the file shows it: the counter of its first part, "(1/n)" ("(01/10)" for a
    // zero-padded counter).
    std::string shown;
};

namespace detail {

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits of a counter, at most 9 of them so that the value fits; nullopt otherwise.
inline std::optional<std::int64_t> CounterNumber(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    if (digits.size() > 9)
        return std::int64_t{kMaxPartsPerFile + 1}; // huge: refused below
    std::int64_t value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

} // namespace detail

// Control characters become spaces, the text is made UTF-8 (bytes that are not UTF-8 are read as
// Latin-1) and white space at both ends goes. nullopt when the result is longer than `limit`.
inline std::optional<std::string> CleanHeaderText(std::string_view text, std::size_t limit) {
    std::string clean(text);
    for (char& c : clean) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = ' ';
    }
    clean = AsUtf8(clean);
    auto first = clean.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    clean = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
    if (clean.size() > limit)
        return std::nullopt;
    return clean;
}

// Where the last "(k/n)" of the subject stands, k and n digits: the positions of its parentheses.
inline std::optional<std::pair<std::size_t, std::size_t>> FindPartCounter(std::string_view subject) {
    auto allDigits = [](std::string_view s) {
        for (char c : s)
            if (!detail::IsDigit(c))
                return false;
        return !s.empty();
    };
    std::size_t close = subject.size();
    while (close > 0) {
        close = subject.rfind(')', close - 1);
        if (close == std::string_view::npos)
            break;
        auto open = subject.rfind('(', close);
        if (open == std::string_view::npos)
            break;
        std::string_view inside = subject.substr(open + 1, close - open - 1);
        auto slash = inside.find('/');
        if (slash != std::string_view::npos && allDigits(inside.substr(0, slash)) &&
            allDigits(inside.substr(slash + 1)))
            return std::make_pair(open, close);
        if (open == 0)
            break;
        close = open; // look further left
    }
    return std::nullopt;
}

// Finds the part counter: the last "(k/n)" of the subject. `subject` should be clean.
inline BinarySubject ParseBinarySubject(std::string_view subject) {
    BinarySubject parsed;
    if (auto found = FindPartCounter(subject)) {
        const auto [open, close] = *found;
        std::string_view inside = subject.substr(open + 1, close - open - 1);
        auto slash = inside.find('/');
        std::string_view k = inside.substr(0, slash);
        std::string_view n = inside.substr(slash + 1);
        auto part = detail::CounterNumber(k);
        auto total = detail::CounterNumber(n);
        if (!part || !total || *total < 1 || *total > kMaxPartsPerFile || *part < 1 || *part > *total) {
            parsed.verdict = SubjectVerdict::BadCounter;
            return parsed;
        }
        parsed.verdict = SubjectVerdict::Part;
        parsed.part = static_cast<std::int32_t>(*part);
        parsed.total = static_cast<std::int32_t>(*total);
        std::string before(subject.substr(0, open));
        std::string after(subject.substr(close + 1));
        parsed.key = before + "(/" + std::string(n) + ")" + after;
        std::string first = "1";
        if (k.size() > 1 && k.front() == '0')
            first = std::string(k.size() - 1, '0') + "1";
        parsed.shown = before + "(" + first + "/" + std::string(n) + ")" + after;
        return parsed;
    }
    return parsed;
}

// The groups of an Xref value ("host group:number group:number ..."), valid names only, without
// repeats, `scanned` first.
inline std::vector<std::string> XrefGroups(std::string_view xref, const std::string& scanned) {
    std::vector<std::string> groups{scanned};
    bool host = true;
    std::size_t i = 0;
    while (i < xref.size()) {
        while (i < xref.size() && xref[i] == ' ')
            ++i;
        std::size_t end = xref.find(' ', i);
        if (end == std::string_view::npos)
            end = xref.size();
        std::string_view word = xref.substr(i, end - i);
        i = end;
        if (word.empty())
            continue;
        if (host) { // the first word names the server
            host = false;
            continue;
        }
        auto colon = word.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(word.substr(0, colon));
        if (!IsValidGroupName(name))
            continue;
        bool seen = false;
        for (const auto& g : groups)
            seen = seen || g == name;
        if (!seen)
            groups.push_back(std::move(name));
    }
    return groups;
}

// An article's Date header ("[Day, ]DD Mon YYYY HH:MM[:SS] [zone]") as seconds since 1970 UTC;
// nullopt when it cannot be read.
inline std::optional<std::int64_t> ParsePostDate(std::string_view text) {
    if (auto comma = text.find(','); comma != std::string_view::npos)
        text.remove_prefix(comma + 1);
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size() && words.size() < 6) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        if (end > i)
            words.push_back(text.substr(i, end - i));
        i = end;
    }
    if (words.size() < 4)
        return std::nullopt;
    auto number = [](std::string_view s, int& value) {
        if (s.empty() || s.size() > 4)
            return false;
        value = 0;
        for (char c : s) {
            if (!detail::IsDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    std::tm parts{};
    int day = 0;
    int year = 0;
    if (!number(words[0], day) || day < 1 || day > 31 || !number(words[2], year))
        return std::nullopt;
    if (words[2].size() == 2)
        year += year < 50 ? 2000 : 1900;
    int month = -1;
    if (words[1].size() == 3)
        for (int m = 0; m < 12; ++m) {
            bool same = true;
            for (int c = 0; c < 3; ++c)
                same = same && (words[1][static_cast<std::size_t>(c)] | 0x20) == kMonths[m][c];
            if (same)
                month = m;
        }
    if (month < 0 || year < 1970 || year > 9999)
        return std::nullopt;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::string_view clock = words[3];
    auto colon = clock.find(':');
    if (colon == std::string_view::npos || !number(clock.substr(0, colon), hour))
        return std::nullopt;
    clock.remove_prefix(colon + 1);
    auto colon2 = clock.find(':');
    if (!number(clock.substr(0, colon2), minute))
        return std::nullopt;
    if (colon2 != std::string_view::npos && !number(clock.substr(colon2 + 1), second))
        return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::int64_t offset = 0; // seconds east of UTC
    if (words.size() > 4) {
        std::string_view zone = words[4];
        if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
            int hhmm = 0;
            if (!number(zone.substr(1), hhmm))
                return std::nullopt;
            offset = (hhmm / 100) * 3600 + (hhmm % 100) * 60;
            if (zone[0] == '-')
                offset = -offset;
        }
        // Named zones other than UT/GMT are rare in posts and mostly wrong; they count as UTC.
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::time_t utc = ::timegm(&parts);
    if (utc == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<std::int64_t>(utc) - offset;
}

} // namespace tarvik::indexd

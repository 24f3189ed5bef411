// Reading the answers of a newznab indexer: release lists (RSS 2.0 with newznab attributes), the
// capabilities, and the error element that any request may get instead. Names are matched without
// their namespace prefix, since indexers differ in the prefix they bind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct NewznabRelease {
    std::string Title;
    std::string Guid;      // the guid attribute, else the <guid> text
    std::string NzbUrl;    // the enclosure's address, else the link: where the NZB is fetched
    std::int64_t Size = 0; // bytes: the size attribute, else the enclosure's length
    std::string Group;     // the group attribute as written; empty when there is none
    std::string Poster;
    std::optional<std::int64_t> Published; // the pubDate, seconds since 1970 (UTC)
    std::optional<int> Completion;         // percent, when the indexer tells
};

struct NewznabApiLimits {
    std::optional<std::int64_t> ApiCurrent;
    std::optional<std::int64_t> ApiMax;
    std::optional<std::int64_t> GrabCurrent;
    std::optional<std::int64_t> GrabMax;
};

struct NewznabError {
    int Code = 0;
    std::string Description;
    // When a limit ends, if the indexer said (its Retry-After): seconds since 1970 (UTC).
    std::optional<std::int64_t> RetryAt;
};

struct NewznabCaps {
    bool SearchAvailable = false;
    std::string SearchParams; // as written: "q,cat,limit,offset,maxage"
    std::optional<int> LimitMax;
    std::optional<int> LimitDefault;
    std::vector<int> CategoryIds; // the top-level categories in document order
};

enum class NewznabAnswerKind {
    Releases,   // a release list, possibly empty
    Caps,       // the capabilities
    Error,      // the indexer's error element
    Unreadable, // no XML, or XML of another kind
};

struct NewznabAnswer {
    NewznabAnswerKind Kind = NewznabAnswerKind::Unreadable;
    std::vector<NewznabRelease> Releases;
    std::int64_t Offset = 0;
    std::optional<std::int64_t> Total; // the indexer's matches, beyond this page too
    std::optional<NewznabApiLimits> Limits;
    NewznabCaps Caps;
    NewznabError Error;
    std::string Problem; // why an Unreadable answer is not read
};

// Reads an answer of any kind; never throws for what the bytes hold.
NewznabAnswer ReadNewznabAnswer(std::string_view bytes);

// The error for a status line, as what it is: "wrong API key", "API limit reached", ...
// (with ", try after 14:00" in local time when the limit's end is known) followed by the
// indexer's own description when it says more than the code.
std::string NewznabErrorText(const NewznabError& error);

// True for the codes that say the key is refused (wrong key, suspended or unprivileged account).
bool IsNewznabKeyRefusal(int code);
// True for the codes of request and download limits.
bool IsNewznabLimit(int code);

} // namespace tarvik

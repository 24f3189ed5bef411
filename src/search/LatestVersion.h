// The update check's arithmetic and its request: the service's "/version.txt" read as
// major.minor.build and compared with the program's own release.
#pragma once

#include "search/ServiceClient.h"

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// The release the program calls itself, as its title carries it ("v.1.0.0").
inline constexpr std::string_view kOwnVersion = "1.0.0";

struct ReleaseVersion {
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long build = 0;
    auto operator<=>(const ReleaseVersion&) const = default;
};

// Three non-negative integers separated by two dots, surrounding white space ignored. Anything
// else (letters, one dot, an empty text, a number too large to hold) has no version.
std::optional<ReleaseVersion> ParseReleaseVersion(std::string_view text);

// The version after the first "v." of a title such as "Tarvik Newsgroup Client v.1.0.0".
std::optional<ReleaseVersion> VersionOfTitle(std::string_view title);

// True when `latestText` holds a version newer than `own`; false for text that does not parse.
bool IsNewerRelease(std::string_view latestText, std::string_view own = kOwnVersion);

// Asks the service at `serviceUrl` for its latest release without the account. Every failure
// (no connection, a status other than 2xx, a time limit) gives no text: the check is silent.
std::optional<std::string> FetchLatestRelease(const std::string& serviceUrl,
                                              ServiceClientOptions options = {});

} // namespace tarvik

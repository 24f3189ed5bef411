/*
 * Reads version text as three dot-separated numbers, compares it with the program's own, and
 * fetches the service's latest version text without an account. The defaulted comparison of
 * ReleaseVersion orders by major, then minor, then build.
 */
#include "search/LatestVersion.h"

#include <charconv>
#include <iostream>

namespace tarvik {
namespace {

std::string_view Trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    // Keeps everything from the first to the last non-blank character; text of blanks only gives
    // an empty view.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<unsigned long> Number(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The text must be digits right to its end: "1a" or "-1" fails, and so does a value beyond
    // unsigned long.
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<ReleaseVersion> ParseReleaseVersion(std::string_view text) {
    text = Trimmed(text);
    const auto firstDot = text.find('.');
    if (firstDot == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = text.substr(firstDot + 1);
    const auto secondDot = rest.find('.');
    if (secondDot == std::string_view::npos)
        return std::nullopt;
    const auto major = Number(text.substr(0, firstDot));
    const auto minor = Number(rest.substr(0, secondDot));
    const auto build = Number(rest.substr(secondDot + 1));
    if (!major || !minor || !build)
        return std::nullopt;
    return ReleaseVersion{*major, *minor, *build};
}

std::optional<ReleaseVersion> VersionOfTitle(std::string_view title) {
    const auto at = title.find("v.");
    if (at == std::string_view::npos)
        return std::nullopt;
    // Skips the two characters of "v." and parses what follows.
    return ParseReleaseVersion(title.substr(at + 2));
}

bool IsNewerRelease(std::string_view latestText, std::string_view own) {
    const auto latest = ParseReleaseVersion(latestText);
    const auto mine = ParseReleaseVersion(own);
    // Compares member by member: 1.10.0 is newer than 1.9.5 because 10 > 9.
    return latest && mine && *latest > *mine;
}

std::optional<std::string> FetchLatestRelease(const std::string& serviceUrl, ServiceClientOptions options) {
    try {
        return ServiceClient(serviceUrl, {}, std::move(options)).GetOpen("/version.txt");
    } catch (const ServiceRequestError& error) {
        // Silent for the user, as the check must be; kept for whoever reads the program's output.
        std::cerr << "update check: " << error.what() << '\n';
        return std::nullopt;
    }
}

} // namespace tarvik

// The newznab answers: capabilities, release lists (RSS 2.0 with newznab attributes), errors and
// the NZB of a release, as XML, and the first three also as JSON for clients that ask for it.
#pragma once

#include "indexd/store/IndexStore.h"

#include <cstdint>
#include <string>

namespace tarvik::indexd {

enum class AnswerFormat { Xml, Json };

// The one category every release is listed under, and its parent.
inline constexpr int kOtherCategory = 8000;
inline constexpr int kMiscCategory = 8010;

struct CapsFigures {
    std::string base; // "http://host:port", where links point
    int maxResults = 100;
    int defaultResults = 100;
};

std::string WriteCaps(const CapsFigures& figures, AnswerFormat format);

struct ReleaseListFigures {
    std::string base;
    std::string apiKey; // as the client sent it: the NZB links of its list carry it
    std::int64_t offset = 0;
};

std::string WriteReleaseList(const ReleaseListFigures& figures, const ReleasePage& page, AnswerFormat format);

std::string WriteApiError(int code, const std::string& description, AnswerFormat format);

std::string WriteReleaseNzb(const ReleaseContent& release);

// "Sun, 11 Oct 2015 17:34:17 +0000".
std::string Rfc822Date(std::int64_t secondsSince1970);

// Text as XML 1.0 may hold it: UTF-8 (other bytes read as Latin-1), control characters as spaces.
std::string XmlSafeText(std::string_view text);

// A JSON string literal, quotes included.
std::string JsonString(std::string_view utf8);

} // namespace tarvik::indexd

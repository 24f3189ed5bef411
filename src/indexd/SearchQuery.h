// Turns the search words of a request into a full-text query over the subjects: every word must
// match, a word's last part as a prefix. The query is built from letters and digits only, so no
// request text can reach the query syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::indexd {

inline constexpr std::size_t kMaxSearchBytes = 500;
inline constexpr std::size_t kMaxSearchWords = 16;

struct SearchQuery {
    std::string match; // empty when the words hold no letter or digit: nothing matches
};

// nullopt and `error` for text that is too long, holds control bytes, or has too many words.
// Text that is not UTF-8 is read as Latin-1, the 8-bit character set of older clients.
std::optional<SearchQuery> BuildSearchQuery(std::string_view words, std::string& error);

// Text as UTF-8: valid UTF-8 unchanged, anything else read as Latin-1.
std::string AsUtf8(std::string_view text);

} // namespace tarvik::indexd

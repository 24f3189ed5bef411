// Turns the search words of a request into a full-text query over the subjects: every word must
// match, a word's last part as a prefix when it is long enough to narrow the search (a prefix of
// one or two letters names most of a large index). The query is built from letters and digits
// only, so no request text can reach any store's query syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::indexd {

inline constexpr std::size_t kMaxSearchBytes = 500;
inline constexpr std::size_t kMaxSearchWords = 16;
// A shorter last part of a word matches whole words only.
inline constexpr std::size_t kMinPrefixBytes = 3;

// One word of the request: its parts in a row, ASCII letters in lower case.
struct SearchPhrase {
    std::vector<std::string> tokens;
    bool prefix = false; // the last token matches the start of a word
};

struct SearchQuery {
    std::vector<SearchPhrase> phrases; // every one must match; none when the words hold no letter
                                       // or digit: nothing matches
    std::string match;                 // the same as an FTS5 query
};

// The words of a subject as the index splits them: runs of ASCII letters and digits and of bytes
// from 0x80 up, ASCII letters in lower case.
std::vector<std::string> SubjectWords(std::string_view subject);

// nullopt and `error` for text that is too long, holds control bytes, or has too many words.
// Text that is not UTF-8 is read as Latin-1, the 8-bit character set of older clients.
std::optional<SearchQuery> BuildSearchQuery(std::string_view words, std::string& error);

inline bool IsValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = b < 0x80           ? 1
                             : (b >> 5) == 0x6  ? 2
                             : (b >> 4) == 0xE  ? 3
                             : (b >> 3) == 0x1E ? 4
                                                : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// Text as UTF-8: valid UTF-8 unchanged, anything else read as Latin-1.
inline std::string AsUtf8(std::string_view text) {
    if (IsValidUtf8(text))
        return std::string(text);
    std::string utf8;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return utf8;
}

} // namespace tarvik::indexd

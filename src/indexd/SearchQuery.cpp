#include "indexd/SearchQuery.h"

#include <vector>

namespace tarvik::indexd {
namespace {

// The index splits subjects at every ASCII byte that is not a letter or digit; bytes from 0x80
// up belong to words.
bool isTokenByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::optional<SearchQuery> BuildSearchQuery(std::string_view words, std::string& error) {
    if (words.size() > kMaxSearchBytes) {
        error = "the search text is longer than " + std::to_string(kMaxSearchBytes) + " bytes";
        return std::nullopt;
    }
    for (char c : words)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            error = "the search text holds control characters";
            return std::nullopt;
        }
    std::string text = AsUtf8(words);

    std::vector<std::string_view> rawWords;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            rawWords.push_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    if (rawWords.size() > kMaxSearchWords) {
        error = "more than " + std::to_string(kMaxSearchWords) + " search words";
        return std::nullopt;
    }

    SearchQuery query;
    for (auto word : rawWords) {
        // One word is one phrase of its parts ("file.part01" -> "file part01"*), all ANDed.
        std::string phrase;
        std::size_t i = 0;
        while (i < word.size()) {
            while (i < word.size() && !isTokenByte(word[i]))
                ++i;
            std::size_t tokenStart = i;
            while (i < word.size() && isTokenByte(word[i]))
                ++i;
            if (i > tokenStart) {
                if (!phrase.empty())
                    phrase.push_back(' ');
                phrase.append(word.substr(tokenStart, i - tokenStart));
            }
        }
        if (phrase.empty())
            continue;
        if (!query.match.empty())
            query.match.append(" AND ");
        query.match.append("\"" + phrase + "\"*");
    }
    return query;
}

} // namespace tarvik::indexd

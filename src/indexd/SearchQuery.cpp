#include "indexd/SearchQuery.h"

namespace tarvik::indexd {
namespace {

// The index splits subjects at every ASCII byte that is not a letter or digit; bytes from 0x80
// up belong to words.
bool isTokenByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Each run of token bytes of `text`, in lower case.
std::vector<std::string> tokensOf(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !isTokenByte(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && isTokenByte(text[i]))
            ++i;
        if (i > start) {
            std::string token(text.substr(start, i - start));
            for (char& c : token)
                c = lowerAscii(c);
            tokens.push_back(std::move(token));
        }
    }
    return tokens;
}

} // namespace

std::vector<std::string> SubjectWords(std::string_view subject) {
    return tokensOf(subject);
}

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
        SearchPhrase phrase;
        phrase.tokens = tokensOf(word);
        if (phrase.tokens.empty())
            continue;
        phrase.prefix = phrase.tokens.back().size() >= kMinPrefixBytes;
        if (!query.match.empty())
            query.match.append(" AND ");
        query.match.push_back('"');
        for (std::size_t i = 0; i < phrase.tokens.size(); ++i) {
            if (i > 0)
                query.match.push_back(' ');
            query.match.append(phrase.tokens[i]);
        }
        query.match.append(phrase.prefix ? "\"*" : "\"");
        query.phrases.push_back(std::move(phrase));
    }
    return query;
}

} // namespace tarvik::indexd

/*
 * Percent-encodes search words for the query string of the index service's search path.
 */
#include "search/SearchRequest.h"

namespace tarvik {

std::string EncodeSearchWords(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view kept = "!$'()*-.@_";
    std::string encoded;
    for (char c : text) {
        if (c == '\0')
            break;
        auto b = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            kept.find(c) != std::string_view::npos) {
            encoded.push_back(c);
        } else if (c == ' ') {
            encoded.push_back('+');
        } else {
            encoded.push_back('%');
            // High half of the byte first, then the low half: "&" (0x26) becomes "%26", and "é"
            // (C3 A9) becomes "%C3%A9".
            encoded.push_back(hex[b >> 4]);
            encoded.push_back(hex[b & 0x0F]);
        }
    }
    return encoded;
}

std::string SearchRequestPath(std::string_view text) {
    // The encoded words follow the account check path, so both requests go to one path.
    return std::string(kAccountCheckPath) + "?search=" + EncodeSearchWords(text);
}

} // namespace tarvik

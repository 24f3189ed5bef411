// What a client sends the index service that is read before any database work: the Basic
// credentials of the Authorization header and the search words. The first byte picks which one
// gets the rest of the input.
#include "indexd/BasicCredentials.h"
#include "indexd/SearchQuery.h"

#include <cstdint>
#include <cstdlib>

using namespace tarvik::indexd;

namespace {

// Only quoted phrases of letters, digits and 8-bit bytes, each a prefix or not, joined by " AND "
// may reach the full-text syntax: `"word word"* AND "w"`.
bool IsPhraseList(std::string_view match) {
    while (!match.empty()) {
        if (match.front() != '"')
            return false;
        auto close = match.find('"', 1);
        if (close == std::string_view::npos || close == 1)
            return false;
        for (char c : match.substr(1, close - 1)) {
            auto b = static_cast<unsigned char>(c);
            bool token =
                b >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!token && c != ' ')
                return false;
        }
        match.remove_prefix(close + 1);
        if (match.starts_with("*"))
            match.remove_prefix(1);
        if (!match.empty()) {
            if (!match.starts_with(" AND "))
                return false;
            match.remove_prefix(5);
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        auto credentials = ParseBasicAuthorization(text);
        // The name ends at the first ":", so it can never hold one.
        if (credentials && credentials->user.find(':') != std::string::npos)
            std::abort();
    } else {
        std::string error;
        auto query = BuildSearchQuery(text, error);
        if (query && !IsPhraseList(query->match))
            std::abort();
        (void)AsUtf8(text);
    }
    return 0;
}

#include "indexd/BasicCredentials.h"

#include <nettle/base64.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvik::indexd {
namespace {

bool isBase64Byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

} // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
    if (value.size() > kMaxAuthorizationBytes)
        return std::nullopt;
    auto space = value.find(' ');
    if (space == std::string_view::npos || !equalsIgnoringCase(value.substr(0, space), "Basic"))
        return std::nullopt;
    auto encoded = value.substr(space + 1);
    while (!encoded.empty() && encoded.front() == ' ')
        encoded.remove_prefix(1);
    while (!encoded.empty() && encoded.back() == ' ')
        encoded.remove_suffix(1);
    if (encoded.empty() || encoded.size() % 4 != 0 ||
        !std::all_of(encoded.begin(), encoded.end(), isBase64Byte))
        return std::nullopt;

    std::vector<std::uint8_t> decoded(BASE64_DECODE_LENGTH(encoded.size()));
    base64_decode_ctx context;
    base64_decode_init(&context);
    std::size_t length = decoded.size();
    if (!base64_decode_update(&context, &length, decoded.data(), encoded.size(), encoded.data()) ||
        !base64_decode_final(&context))
        return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(decoded.data()), length);
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return BasicCredentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

} // namespace tarvik::indexd

// Reads the user name and password of an HTTP Basic "Authorization" header value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::indexd {

struct BasicCredentials {
    std::string user;
    std::string password;
};

inline constexpr std::size_t kMaxAuthorizationBytes = 1024;

// nullopt for any other scheme, Base64 that does not decode, or a decoded text without ":".
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view headerValue);

} // namespace tarvik::indexd

// The keys newznab clients send with every request instead of a login. A key is 32 random
// hexadecimal digits; the index keeps only its digest, so that a copy of the index file lets
// nobody in, and the operator sees a key once, when it is made.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::indexd {

inline constexpr std::size_t kApiKeyDigits = 32;

// A new key from the system's random source.
std::string NewApiKey();

// True for text shaped like a key: kApiKeyDigits lowercase or uppercase hexadecimal digits.
bool LooksLikeApiKey(std::string_view text);

// The digest the index stores and looks keys up by (SHA-256, hexadecimal). Case is ignored.
std::string ApiKeyDigest(std::string_view key);

// Compares two digests in time that does not depend on where they differ.
bool SameDigest(std::string_view a, std::string_view b);

} // namespace tarvik::indexd

#include "indexd/ApiKeys.h"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <array>
#include <cctype>
#include <stdexcept>
#include <sys/random.h>

namespace tarvik::indexd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0xF]);
    }
    return text;
}

} // namespace

std::string NewApiKey() {
    std::array<unsigned char, kApiKeyDigits / 2> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0)
            throw std::runtime_error("the system's random source failed");
        got += static_cast<std::size_t>(n);
    }
    return hex(bytes.data(), bytes.size());
}

bool LooksLikeApiKey(std::string_view text) {
    if (text.size() != kApiKeyDigits)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string ApiKeyDigest(std::string_view key) {
    std::string lower(key);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, lower.size(), reinterpret_cast<const std::uint8_t*>(lower.data()));
    std::array<unsigned char, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return hex(digest.data(), digest.size());
}

bool SameDigest(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

} // namespace tarvik::indexd

/*
 * Builds and checks stored password texts of four '$'-separated fields: scheme name, iteration
 * count, hex salt and hex digest, the digest coming from nettle's PBKDF2-HMAC-SHA256. HashPassword
 * draws a salt from getrandom and derives the digest; VerifyPassword reads the fields back,
 * derives again with the stored count and salt, and compares the digests in constant time;
 * DecoyPasswordHash builds one such text per process.
 */
#include "indexd/PasswordHash.h"

#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <sys/random.h>
#include <vector>

namespace tarvik::indexd {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
// A stored iteration count above this is refused: a damaged row must not stall every request.
constexpr std::uint32_t kMaxIterations = 10'000'000;

// getrandom may fill fewer bytes than asked, so the loop repeats until all are filled; any
// negative return throws.
std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0)
            throw std::runtime_error("no random numbers available for the password salt");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Lowercase, high nibble first: byte 0xA5 becomes "a5".
std::string toHex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(digits[data[i] >> 4]);
        hex.push_back(digits[data[i] & 0x0F]);
    }
    return hex;
}

// Only lowercase digits, matching toHex, so "A5" is refused.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Refuses empty or odd-length text; on a bad digit it returns false with bytes partly filled.
bool fromHex(std::string_view hex, std::vector<std::uint8_t>& bytes) {
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hexValue(hex[i]);
        int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

std::array<std::uint8_t, kDigestBytes> derive(std::string_view password, std::uint32_t iterations,
                                              const std::vector<std::uint8_t>& salt) {
    std::array<std::uint8_t, kDigestBytes> digest{};
    pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), iterations,
                       salt.size(), salt.data(), digest.size(), digest.data());
    return digest;
}

} // namespace

std::string HashPassword(std::string_view password, std::uint32_t iterations) {
    // Accepts the same range VerifyPassword accepts.
    if (iterations == 0 || iterations > kMaxIterations)
        throw std::invalid_argument("iteration count out of range");
    auto salt = randomBytes(kSaltBytes);
    auto digest = derive(password, iterations, salt);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + toHex(salt.data(), salt.size()) +
           "$" + toHex(digest.data(), digest.size());
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
    // Each call returns the text up to the next '$' and drops it together with the '$'; after the
    // last field, stored is empty.
    auto next = [&stored]() {
        auto end = stored.find('$');
        auto part = stored.substr(0, end);
        stored = end == std::string_view::npos ? std::string_view{} : stored.substr(end + 1);
        return part;
    };
    if (next() != kScheme)
        return false;
    auto iterationText = next();
    std::uint32_t iterations = 0;
    // from_chars into uint32 refuses a sign, trailing text and values above 4294967295.
    auto [end, error] =
        std::from_chars(iterationText.data(), iterationText.data() + iterationText.size(), iterations);
    if (error != std::errc{} || end != iterationText.data() + iterationText.size() || iterations == 0 ||
        iterations > kMaxIterations)
        return false;
    std::vector<std::uint8_t> salt, expected;
    auto saltHex = next();
    // Everything after the salt is the digest, so an extra '$' there is not hex and fails; the
    // salt may be any non-empty even length, but the digest must be exactly 32 bytes.
    if (!fromHex(saltHex, salt) || !fromHex(stored, expected) || expected.size() != kDigestBytes)
        return false;
    auto digest = derive(password, iterations, salt);
    // memeql_sec returns nonzero when the blocks are equal.
    return memeql_sec(digest.data(), expected.data(), kDigestBytes) != 0;
}

const std::string& DecoyPasswordHash() {
    // Built once, on first use, from a random password no caller learns, at the default iteration
    // count so checking against it costs what a real account costs.
    static const std::string decoy = [] {
        auto secret = randomBytes(kSaltBytes);
        return HashPassword(toHex(secret.data(), secret.size()));
    }();
    return decoy;
}

} // namespace tarvik::indexd

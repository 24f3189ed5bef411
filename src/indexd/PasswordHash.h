// Account passwords as the service stores them: salted PBKDF2-SHA256 digests in one text, and the
// constant-time check of a presented password against such a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::indexd {

// Iterations for new digests. Every members request derives one digest, so this is a balance
// between the cost to an attacker holding the database and the cost per request.
inline constexpr std::uint32_t kPasswordIterations = 100000;

// "pbkdf2-sha256$ITERATIONS$SALT_HEX$DIGEST_HEX" with a fresh random 16-byte salt.
std::string HashPassword(std::string_view password, std::uint32_t iterations = kPasswordIterations);

// True when `password` gives the stored digest. A stored text that does not read as a digest
// gives false; the comparison of the digests takes the same time wherever they differ.
bool VerifyPassword(std::string_view password, std::string_view stored);

// A digest of a random password, to verify against when the account does not exist, so that an
// unknown name costs as much time as a wrong password.
const std::string& DecoyPasswordHash();

} // namespace tarvik::indexd

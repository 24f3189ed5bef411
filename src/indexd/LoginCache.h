// Accounts whose password was checked a short while ago. Deriving a password digest is slow on
// purpose, and every members request carries the account: without this memory the service could
// answer only a few dozen requests a second. A remembered login counts only while the account's
// stored digest is still the one it was checked against, so a changed password or a removed
// account takes effect at once; the password itself is never kept, only a keyed digest of it
// under a key that lives in this process's memory alone.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvik::indexd {

inline constexpr std::chrono::minutes kLoginMemory{5};
inline constexpr std::size_t kMaxRememberedLogins = 10000;

class LoginCache {
public:
    LoginCache();

    // True when `password` was accepted for `user` against `storedDigest` within the memory span.
    bool Recall(const std::string& user, std::string_view password, std::string_view storedDigest);
    // Notes an accepted login.
    void Remember(const std::string& user, std::string_view password, std::string_view storedDigest);

private:
    using Tag = std::array<unsigned char, 32>;
    struct Entry {
        std::string storedDigest;
        Tag passwordTag;
        std::chrono::steady_clock::time_point until;
    };
    Tag tagOf(std::string_view password) const;

    std::array<unsigned char, 32> key_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace tarvik::indexd

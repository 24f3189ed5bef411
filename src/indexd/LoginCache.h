// Accounts whose password was checked lately. Deriving a password digest is slow on purpose, and
// every members request carries the account: without this memory the service could answer only a
// few dozen requests a second. It is also how a returning member gets in while guessers have used
// up the failed-login budgets of the member's account or of the whole service: a remembered login
// needs no digest, so it takes nothing from those budgets. A login is remembered for half a day
// from its last use, so members who search or refresh monitors now and then stay remembered. A
// remembered login counts only while the account's stored digest is still the one it was checked
// against, so a changed password or a removed account takes effect at once; the password itself
// is never kept, only a keyed digest of it under a key that lives in this process's memory alone.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvik::indexd {

inline constexpr std::chrono::hours kLoginMemory{12};
inline constexpr std::size_t kMaxRememberedLogins = 10000;

class LoginCache {
public:
    LoginCache();

    // True when `password` was accepted for `user` against `storedDigest` within the memory span;
    // the span then starts again.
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

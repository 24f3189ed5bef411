/*
 * Keeps, for each account, a keyed SHA-256 digest of a password lately accepted, the stored digest
 * it was checked against, and a time when the entry ends. The constructor fills the key from the
 * kernel's random source, and tagOf digests a password under that key. Remember stores entries and
 * Recall compares against them, both under one mutex over the map.
 */
#include "indexd/LoginCache.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <random>
#include <stdexcept>
#include <sys/random.h>

namespace tarvik::indexd {

LoginCache::LoginCache() {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
    // stopped. A zero or negative return throws instead of leaving part of the key unset.
    while (filled < key_.size()) {
        const ssize_t got = getrandom(key_.data() + filled, key_.size() - filled, 0);
        if (got <= 0)
            throw std::runtime_error("no random bytes for the login memory's key");
        filled += static_cast<std::size_t>(got);
    }
}

LoginCache::Tag LoginCache::tagOf(std::string_view password) const {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key_.size(), key_.data());
    hmac_sha256_update(&context, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()));
    Tag tag;
    hmac_sha256_digest(&context, tag.size(), tag.data());
    return tag;
}

bool LoginCache::Recall(const std::string& user, std::string_view password, std::string_view storedDigest) {
    // The HMAC is computed before the lock is taken, so the map is not held while it runs.
    const Tag tag = tagOf(password);
    std::lock_guard lock(mutex_);
    auto found = entries_.find(user);
    if (found == entries_.end())
        return false;
    Entry& entry = found->second;
    const auto now = std::chrono::steady_clock::now();
    // An entry that has run out, or was checked against a stored digest that has since changed, is
    // dropped for good.
    if (entry.until < now || entry.storedDigest != storedDigest) {
        entries_.erase(found);
        return false;
    }
    // A wrong password returns false and leaves the entry and its end time as they were.
    if (memeql_sec(entry.passwordTag.data(), tag.data(), tag.size()) == 0)
        return false;
    entry.until = now + kLoginMemory;
    return true;
}

void LoginCache::Remember(const std::string& user, std::string_view password, std::string_view storedDigest) {
    const Tag tag = tagOf(password);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Only a new user in a full map triggers the sweep; an existing user's entry is simply
    // overwritten.
    if (entries_.size() >= kMaxRememberedLogins && !entries_.contains(user)) {
        std::erase_if(entries_, [now](const auto& item) { return item.second.until < now; });
        // Still full of live logins: forgetting them all costs each one digest, nothing more.
        if (entries_.size() >= kMaxRememberedLogins)
            entries_.clear();
    }
    entries_[user] = Entry{std::string(storedDigest), tag, now + kLoginMemory};
}

} // namespace tarvik::indexd

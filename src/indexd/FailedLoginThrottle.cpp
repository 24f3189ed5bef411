#include "indexd/FailedLoginThrottle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>

namespace tarvik::indexd {

FailedLoginThrottle::FailedLoginThrottle(ThrottleLimits limits, Now now, FailureHolder holder)
    : limits_(limits), now_(std::move(now)), holder_(holder) {
    if (limits_.burst == 0 || limits_.refill <= std::chrono::milliseconds::zero() ||
        limits_.maxAddresses == 0)
        throw std::invalid_argument("a failed-login budget needs a burst, a refill interval and room");
}

std::string FailedLoginThrottle::KeyOf(std::string_view address) {
    const std::string text(address);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string("4") + std::string(reinterpret_cast<const char*>(bytes), 4);
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0)
            return std::string("4") + std::string(reinterpret_cast<const char*>(bytes + 12), 4);
        return std::string("6") + std::string(reinterpret_cast<const char*>(bytes), 8);
    }
    return "?" + text;
}

std::string FailedLoginThrottle::keyOf(std::string_view holder) const {
    switch (holder_) {
    case FailureHolder::Address:
        return KeyOf(holder);
    case FailureHolder::Account:
        return std::string(holder);
    case FailureHolder::Service:
        break;
    }
    return {};
}

FailedLoginThrottle::Verdict FailedLoginThrottle::decide(Entry& entry, Clock::time_point now) {
    const auto allowedDebt = limits_.refill * static_cast<long>(limits_.burst - 1);
    const auto debt = entry.fullAt - now;
    Verdict verdict;
    if (debt <= allowedDebt) {
        entry.spell = false;
        return verdict;
    }
    const auto wait = debt - allowedDebt;
    verdict.admitted = false;
    verdict.retryAfter = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
    verdict.spellBegins = !entry.spell;
    entry.spell = true;
    ++refused_;
    return verdict;
}

FailedLoginThrottle::Verdict FailedLoginThrottle::Check(std::string_view holder) {
    const auto key = keyOf(holder);
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end())
        return {};
    return decide(found->second, now);
}

FailedLoginThrottle::Verdict FailedLoginThrottle::Charge(std::string_view holder) {
    auto key = keyOf(holder);
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        makeRoom(now);
        found = entries_.emplace(std::move(key), Entry{now, false}).first;
    }
    Entry& entry = found->second;
    const Verdict verdict = decide(entry, now);
    if (verdict.admitted)
        entry.fullAt = std::max(entry.fullAt, now) + limits_.refill;
    return verdict;
}

void FailedLoginThrottle::Refund(std::string_view holder) {
    const auto key = keyOf(holder);
    const auto now = now_();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end())
        return;
    found->second.fullAt -= limits_.refill;
    if (found->second.fullAt <= now)
        entries_.erase(found);
}

void FailedLoginThrottle::makeRoom(Clock::time_point now) {
    if (entries_.size() < limits_.maxAddresses)
        return;
    // An address whose budget is whole again is the same as one never seen.
    std::erase_if(entries_, [now](const auto& item) { return item.second.fullAt <= now; });
    if (entries_.size() < limits_.maxAddresses)
        return;
    // Still full: the address nearest to its whole budget goes. Only a client with more addresses
    // failing at once than are kept can push its own out, and it has that many budgets anyway.
    auto least = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.fullAt < b.second.fullAt;
    });
    entries_.erase(least);
}

std::size_t FailedLoginThrottle::Addresses() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t FailedLoginThrottle::Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
}

} // namespace tarvik::indexd

// A budget of failed logins per client address, per account, or for the whole service. A login that
// fails costs the service a password digest, slow on purpose: without a budget, one address sending
// wrong passwords keeps every worker deriving digests for it, members elsewhere wait behind it, and
// it tries passwords as fast as the workers can derive them. Each holder may fail a burst of times;
// a failure comes back every refill interval. An address over its budget is refused before anything
// about its login is looked at, so that neither a digest nor the cheap comparison against remembered
// logins runs for it. A guesser with many addresses (an IPv6 /56 holds 256 budgets) is held by the
// budgets of the accounts it guesses and by the service's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvik::indexd {

struct ThrottleLimits {
    // A member who mistypes a few times, or a client still set to an old password that retries a
    // search and a segment list or two, stays well inside ten; an address that guesses gets ten
    // tries at once and then one every five seconds, 720 an hour instead of the 90,000 the workers
    // could derive.
    std::size_t burst = 10;
    std::chrono::milliseconds refill{5000};
    // About 100 bytes an address: a megabyte at most, however many addresses fail.
    std::size_t maxAddresses = 10000;
};

// One account's failures, from whatever addresses: ten at once, then one every ten seconds (360 an
// hour).
inline constexpr ThrottleLimits kAccountFailureLimits{10, std::chrono::milliseconds(10000), 10000};
// The whole service's: twenty at once, then five a second. A digest takes one worker some 50 ms, so
// guessing keeps at most about a quarter of one worker busy however many addresses it comes from,
// while members' typing mistakes everywhere stay far below it.
inline constexpr ThrottleLimits kOverallFailureLimits{20, std::chrono::milliseconds(200), 1};

// Whose failures a budget counts.
enum class FailureHolder {
    Address, // the client's address, as KeyOf gives it
    Account, // the account name as sent
    Service, // one budget for all
};

class FailedLoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit FailedLoginThrottle(ThrottleLimits limits = {}, Now now = Clock::now,
                                 FailureHolder holder = FailureHolder::Address);

    struct Verdict {
        bool admitted = true;
        // Refused: whole seconds until the address may try one login again (at least 1).
        std::chrono::seconds retryAfter{0};
        // Refused, and the first refusal since the address was last admitted.
        bool spellBegins = false;
    };

    // `holder` is the address, the account name, or anything for the service's budget.
    // Whether the holder may have its login looked at; takes nothing from its budget.
    Verdict Check(std::string_view holder);
    // Before a login that costs a digest: takes one failure from the holder's budget in advance,
    // so that logins checked side by side cannot all pass on the same last failure left.
    Verdict Charge(std::string_view holder);
    // The charged login was right, or was refused by another budget before its digest: its
    // failure goes back.
    void Refund(std::string_view holder);

    // Addresses kept now, and refusals so far.
    std::size_t Addresses();
    std::uint64_t Refused();

    // The budget is kept per IPv4 address and per IPv6 /64 network, the least a single IPv6 client
    // is usually given; an IPv4 address written as IPv6 ("::ffff:a.b.c.d") is the IPv4 address.
    // Text that is no address is kept as it is.
    static std::string KeyOf(std::string_view address);

private:
    struct Entry {
        // When every failure of the budget is back; the debt is the time from now until then.
        Clock::time_point fullAt;
        bool spell = false;
    };
    std::string keyOf(std::string_view holder) const;
    Verdict decide(Entry& entry, Clock::time_point now);
    void makeRoom(Clock::time_point now);

    ThrottleLimits limits_;
    Now now_;
    FailureHolder holder_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t refused_ = 0;
};

} // namespace tarvik::indexd

// The budget of failed logins per address, on a clock the test moves: how it runs out, when it
// comes back, what a right login costs, which addresses share one, and that the memory it keeps
// stays within its bound however many addresses fail.
#include "indexd/FailedLoginThrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::indexd {
namespace {

using namespace std::chrono_literals;
using Clock = FailedLoginThrottle::Clock;

class ThrottleClock {
public:
    FailedLoginThrottle::Now now() {
        return [this] { return now_; };
    }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    Clock::time_point now_ = Clock::time_point{} + 1000h;
};

ThrottleLimits limits(std::size_t burst, std::chrono::milliseconds refill, std::size_t maxAddresses = 100) {
    ThrottleLimits l;
    l.burst = burst;
    l.refill = refill;
    l.maxAddresses = maxAddresses;
    return l;
}

enum class Step { Check, Charge, Refund };

TEST(FailedLoginThrottle, RunsOutAfterTheBurstAndComesBackOneFailureAtATime) {
    ThrottleClock clock;
    FailedLoginThrottle throttle(limits(3, 5000ms), clock.now());
    const std::string a = "192.0.2.7";
    const struct {
        std::string what;
        std::chrono::milliseconds after; // clock moved before the step
        Step step;
        bool admitted;
        int retryAfter; // seconds, when refused
        bool spellBegins;
    } steps[] = {
        {"a new address", 0ms, Step::Check, true, 0, false},
        {"failure 1", 0ms, Step::Charge, true, 0, false},
        {"failure 2", 0ms, Step::Charge, true, 0, false},
        {"failure 3, the last of the burst", 0ms, Step::Charge, true, 0, false},
        {"over the budget", 0ms, Step::Check, false, 5, true},
        {"still over, the spell goes on", 100ms, Step::Check, false, 5, false},
        {"a charge while over takes nothing more", 0ms, Step::Charge, false, 5, false},
        {"a second before the first failure is back", 3900ms, Step::Check, false, 1, false},
        {"the first failure back, at the time it said", 1000ms, Step::Check, true, 0, false},
        {"one more failure", 0ms, Step::Charge, true, 0, false},
        {"over again: a new spell", 0ms, Step::Check, false, 5, true},
        {"all back after the whole refill", 15000ms, Step::Charge, true, 0, false},
        {"and another", 0ms, Step::Charge, true, 0, false},
        {"and the burst's last", 0ms, Step::Charge, true, 0, false},
        {"over once more", 0ms, Step::Charge, false, 5, true},
    };
    for (const auto& s : steps) {
        clock.advance(s.after);
        auto verdict = s.step == Step::Check ? throttle.Check(a) : throttle.Charge(a);
        EXPECT_EQ(verdict.admitted, s.admitted) << s.what;
        EXPECT_EQ(verdict.retryAfter.count(), s.retryAfter) << s.what;
        EXPECT_EQ(verdict.spellBegins, s.spellBegins) << s.what;
    }
}

TEST(FailedLoginThrottle, RightLoginsGiveTheirChargeBack) {
    ThrottleClock clock;
    FailedLoginThrottle throttle(limits(3, 5000ms), clock.now());
    const std::string a = "192.0.2.7";
    // A member behind the address logs in many times, with a typo now and then.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(throttle.Charge(a).admitted) << i;
        if (i % 10 != 0)
            throttle.Refund(a);
        clock.advance(500ms);
    }
    EXPECT_TRUE(throttle.Check(a).admitted);
    // Logins checked side by side each hold one failure of the budget until they are found right:
    // with three in flight, a fourth cannot pass on the same budget.
    clock.advance(60s);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(throttle.Charge(a).admitted) << i;
    EXPECT_FALSE(throttle.Charge(a).admitted);
    throttle.Refund(a);
    EXPECT_TRUE(throttle.Charge(a).admitted);
    // Every charge given back: nothing left to keep for the address.
    for (int i = 0; i < 3; ++i)
        throttle.Refund(a);
    EXPECT_EQ(throttle.Addresses(), 0u);
}

TEST(FailedLoginThrottle, HoldersShareABudgetByIPv4AddressIPv6NetworkAccountOrService) {
    using enum FailureHolder;
    const struct {
        FailureHolder holder;
        std::string exhausted, other;
        bool shared;
    } cases[] = {
        {Address, "127.0.0.2", "127.0.0.1", false},
        {Address, "127.0.0.2", "::ffff:127.0.0.2", true},
        {Address, "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
        {Address, "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {Address, "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
        {Address, "::1", "127.0.0.1", false},
        {Address, "", "127.0.0.1", false},
        {Address, "not an address", "not an address", true},
        {Account, "alice", "alice", true},
        {Account, "alice", "Alice", false},
        {Account, "alice", "bob", false},
        // A guesser's many addresses, or many names, all draw on the one budget of the service.
        {Service, "2001:db8:1:2::1", "2001:db8:1:3::1", true},
        {Service, "alice", "bob", true},
    };
    for (const auto& c : cases) {
        ThrottleClock clock;
        FailedLoginThrottle throttle(limits(2, 5000ms), clock.now(), c.holder);
        throttle.Charge(c.exhausted);
        throttle.Charge(c.exhausted);
        ASSERT_FALSE(throttle.Check(c.exhausted).admitted) << c.exhausted;
        EXPECT_EQ(throttle.Check(c.other).admitted, !c.shared) << c.exhausted << " and " << c.other;
    }
}

std::string addressNumber(int n) {
    return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
           std::to_string(n & 255);
}

TEST(FailedLoginThrottle, KeepsNoMoreAddressesThanItsBoundWhateverFails) {
    ThrottleClock clock;
    constexpr std::size_t kBound = 100;
    FailedLoginThrottle throttle(limits(3, 5000ms, kBound), clock.now());
    const std::string guesser = "192.0.2.66";
    for (int i = 0; i < 3; ++i)
        throttle.Charge(guesser);
    ASSERT_FALSE(throttle.Check(guesser).admitted);

    // Rotating addresses, each failing once, all within one refill: far more than the bound.
    std::size_t most = 0;
    for (int n = 0; n < 20000; ++n) {
        throttle.Charge(addressNumber(n));
        most = std::max(most, throttle.Addresses());
        if (n % 1000 == 999)
            clock.advance(100ms);
    }
    EXPECT_LE(most, kBound);
    // The addresses that go first are those nearest to their whole budget, not the one deepest in
    // debt: failing once from many others does not set it free.
    EXPECT_FALSE(throttle.Check(guesser).admitted);

    // Addresses whose budget is whole again are dropped as room is needed.
    clock.advance(60s);
    throttle.Charge("192.0.2.1");
    EXPECT_EQ(throttle.Addresses(), 1u);
    EXPECT_TRUE(throttle.Check(guesser).admitted);
}

TEST(FailedLoginThrottle, CountsItsRefusals) {
    ThrottleClock clock;
    FailedLoginThrottle throttle(limits(1, 5000ms), clock.now());
    throttle.Charge("192.0.2.7");
    throttle.Check("192.0.2.7");
    throttle.Charge("192.0.2.7");
    throttle.Check("192.0.2.8");
    EXPECT_EQ(throttle.Refused(), 2u);
}

} // namespace
} // namespace tarvik::indexd

// An address that sends wrong passwords is held back after a few: its further logins are refused
// at once, without a password digest and without a look at the remembered logins, until its budget
// comes back; members at other addresses are answered all along.
#include "SourceAddress.h"
#include "StoreFixture.h"
#include "search/ServiceClient.h"
#include "support/IndexServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using test::RawAnswer;
using test::SendRawFrom;

// The service's budget: failures an address may have at once, and how soon one comes back.
constexpr int kBurst = 10;
constexpr auto kRefill = 5s;
const std::string kGuesser = "127.0.0.2";
const std::string kMember = "127.0.0.1";
const std::string kGuess = "guess-7731";

std::string authorization(const std::string& user, const std::string& password) {
    return "Authorization: " + BasicAuthorizationValue({user, password}) + "\r\n";
}

std::string search(const std::string& authorizationLine) {
    return "GET /members/msgsearch.php?search=linux HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           authorizationLine + "\r\n";
}

std::string segmentList(const std::string& authorizationLine) {
    return "POST /members/msgids.php HTTP/1.0\r\n" + authorizationLine + "Content-Length: 5\r\n\r\nsid=1";
}

// The Retry-After seconds of an answer; -1 without one.
int retryAfter(const RawAnswer& answer) {
    std::smatch found;
    static const std::regex header("\r\nRetry-After: ([0-9]+)\r\n");
    return std::regex_search(answer.text, found, header) ? std::stoi(found[1]) : -1;
}

bool carriesResults(const RawAnswer& answer) {
    return answer.status == 200 && answer.text.find("\r\n\r\nTRVK") != std::string::npos;
}

using IndexdFailedLogins = test::OnEveryStore;
TARVIK_ON_EVERY_STORE(IndexdFailedLogins);

TEST_P(IndexdFailedLogins, AnAddressOverItsBudgetIsHeldBackWithoutADigestWhileMembersAreServed) {
    test::IndexServer server(onStore());
    server.addUser("alice", "right");
    test::NzbFileSpec file;
    file.subject = "linux install disc";
    file.segments = {{1, 1000, "linux.1@x"}};
    server.addNzb(test::MakeNzb({file}));
    const std::string right = authorization("alice", "right");
    const int port = server.port();

    // The member's login is remembered from here on: a throttled address must not reach it.
    ASSERT_TRUE(carriesResults(SendRawFrom(kMember, port, search(right))));

    // Wrong passwords all at once from one address, and a member's search beside them.
    constexpr int kGuesses = 30;
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::future<RawAnswer>> guesses;
    for (int i = 0; i < kGuesses; ++i)
        guesses.push_back(std::async(std::launch::async, [&] {
            return SendRawFrom(kGuesser, port, search(authorization("alice", kGuess)));
        }));
    EXPECT_TRUE(carriesResults(SendRawFrom(kMember, port, search(right))));
    int refused = 0, throttled = 0;
    for (auto& guess : guesses) {
        auto answer = guess.get();
        if (answer.status == 401) {
            ++refused;
        } else {
            EXPECT_EQ(answer.status, 429) << answer.text;
            EXPECT_GE(retryAfter(answer), 1) << answer.text;
            EXPECT_LE(retryAfter(answer), std::chrono::seconds(kRefill).count()) << answer.text;
            EXPECT_TRUE(answer.hasHeader("Connection: close")) << answer.text;
            ++throttled;
        }
    }
    // The whole budget is checked, and no more: one more failure for each refill interval that
    // passed while they were answered (none on any usual machine).
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(refused, kBurst);
    EXPECT_LE(refused, kBurst + static_cast<int>(took / kRefill));
    EXPECT_EQ(refused + throttled, kGuesses);

    // While the address is held back, what costs a digest or reads the remembered logins is
    // refused at once, the right password included; what costs nothing is answered as ever.
    const struct {
        std::string name;
        std::string request;
        int status;
    } spell[] = {
        {"the right password", search(right), 429},
        {"the right password, a segment list", segmentList(right), 429},
        {"a wrong password", search(authorization("alice", kGuess)), 429},
        {"an unknown name", search(authorization("nobody", "right")), 429},
        {"an empty name, checked against the decoy digest", search(authorization("", "")), 429},
        {"no credentials", search(""), 401},
        {"credentials that do not read", search("Authorization: Basic !!!!\r\n"), 401},
        {"an open request", "GET /version.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
    };
    int lastRetryAfter = 0;
    for (const auto& c : spell) {
        auto answer = SendRawFrom(kGuesser, port, c.request);
        EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.text;
        if (answer.status == 429) {
            ++throttled;
            lastRetryAfter = retryAfter(answer);
            EXPECT_GE(lastRetryAfter, 1) << c.name;
        }
        EXPECT_TRUE(carriesResults(SendRawFrom(kMember, port, search(right)))) << "beside " << c.name;
    }

    // Served again once the time it was told has passed.
    ASSERT_GE(lastRetryAfter, 1);
    std::this_thread::sleep_for(std::chrono::seconds(lastRetryAfter));
    EXPECT_TRUE(carriesResults(SendRawFrom(kGuesser, port, search(right))));

    ASSERT_EQ(server.stop(), 0) << server.log();
    const auto log = server.log();
    EXPECT_NE(log.find(kGuesser + ": too many failed logins"), std::string::npos) << log;
    EXPECT_EQ(log.find(kGuess), std::string::npos) << log;
    // Digests: the member's first login and one per refused guess; none for a request held back.
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(
        log, figures, std::regex("Stopped after ([0-9]+) password digests; ([0-9]+) logins refused")))
        << log;
    EXPECT_EQ(std::stoi(figures[1]), 1 + refused) << log;
    EXPECT_EQ(std::stoi(figures[2]), throttled) << log;
}

// Guesses that each address keeps within its own budget, as from the many /64 networks of an IPv6
// /56: the account guessed and the service as a whole have budgets of their own, and members
// whose login is remembered get in all along.
TEST_P(IndexdFailedLogins, GuessesFromManyAddressesAreHeldByTheAccountsAndTheServicesBudgets) {
    test::IndexServer server(onStore());
    server.addUser("alice", "right");
    server.addUser("bob", "bobs");
    test::NzbFileSpec file;
    file.subject = "linux install disc";
    file.segments = {{1, 1000, "linux.1@x"}};
    server.addNzb(test::MakeNzb({file}));
    const int port = server.port();
    const std::string alice = authorization("alice", "right");
    const std::string bob = authorization("bob", "bobs");
    ASSERT_TRUE(carriesResults(SendRawFrom(kMember, port, search(alice))));
    ASSERT_TRUE(carriesResults(SendRawFrom(kMember, port, search(bob))));

    // Each case: guesses side by side, `perAddress` from each of `addresses` addresses, fewer
    // than an address may fail; `name(i)` is the account of guess i.
    constexpr int kAccountBurst = 10;
    constexpr auto kAccountRefill = 10s;
    constexpr int kServiceBurst = 20;
    constexpr auto kServiceRefill = 200ms;
    const struct {
        std::string what;
        int firstAddress, addresses, perAddress;
        std::function<std::string(int)> name;
        std::string whose; // what a refused guess is told
        int burst;
        std::chrono::milliseconds refill;
    } cases[] = {
        {"one account guessed", 10, 8, 4, [](int) { return std::string("alice"); }, "for this account",
         kAccountBurst, kAccountRefill},
        {"a new name each time", 30, 10, 6, [](int i) { return "nobody" + std::to_string(i); },
         "on this service", kServiceBurst, kServiceRefill},
    };
    int digestsForGuesses = 0;
    int throttledGuesses = 0;
    for (const auto& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::future<RawAnswer>> guesses;
        for (int i = 0; i < c.addresses * c.perAddress; ++i) {
            const auto from = "127.0.0." + std::to_string(c.firstAddress + i % c.addresses);
            const auto request = search(authorization(c.name(i), kGuess));
            guesses.push_back(std::async(std::launch::async,
                                         [from, request, port] { return SendRawFrom(from, port, request); }));
        }
        EXPECT_TRUE(carriesResults(SendRawFrom(kMember, port, search(alice)))) << c.what;
        int refused = 0, throttled = 0;
        for (auto& guess : guesses) {
            auto answer = guess.get();
            if (answer.status == 401) {
                ++refused;
                continue;
            }
            EXPECT_EQ(answer.status, 429) << c.what << "\n" << answer.text;
            EXPECT_NE(answer.text.find("Too many failed logins " + c.whose), std::string::npos)
                << answer.text;
            EXPECT_GE(retryAfter(answer), 1) << answer.text;
            ++throttled;
        }
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_GT(throttled, 0) << c.what;
        EXPECT_LE(refused, c.burst + static_cast<int>(took / c.refill)) << c.what;
        // The members whose logins are remembered, alice's own account included, are served.
        EXPECT_TRUE(carriesResults(SendRawFrom(kMember, port, search(alice)))) << c.what;
        EXPECT_TRUE(carriesResults(SendRawFrom(kMember, port, search(bob)))) << c.what;
        digestsForGuesses += refused;
        throttledGuesses += throttled;
    }

    ASSERT_EQ(server.stop(), 0) << server.log();
    const auto log = server.log();
    EXPECT_NE(log.find(": too many failed logins for this account, refused for"), std::string::npos) << log;
    EXPECT_NE(log.find(": too many failed logins on this service, refused for"), std::string::npos) << log;
    EXPECT_EQ(log.find(kGuess), std::string::npos) << log;
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(
        log, figures, std::regex("Stopped after ([0-9]+) password digests; ([0-9]+) logins refused")))
        << log;
    EXPECT_EQ(std::stoi(figures[1]), 2 + digestsForGuesses) << log;
    EXPECT_EQ(std::stoi(figures[2]), throttledGuesses) << log;
}

} // namespace
} // namespace tarvik

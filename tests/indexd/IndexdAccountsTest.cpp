// Accounts of tarvik-indexd: every members request is checked, passwords are stored salted and
// hashed, and the account commands refuse names that Basic authentication cannot carry.
#include "SourceAddress.h"
#include "StoreFixture.h"
#include "search/ServiceClient.h"
#include "support/IndexServer.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarvik {
namespace {

using test::SendRaw;

std::string get(const std::string& target, const std::string& authorization = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
}

std::string post(const std::string& target, const std::string& body, const std::string& authorization = {}) {
    return "POST " + target + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class IndexdAccounts : public test::OnEveryStore {
protected:
    void SetUp() override {
        OnEveryStore::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server.addUser("alice", "right");
    }
    test::IndexServer server{onStore()};
};

TARVIK_ON_EVERY_STORE(IndexdAccounts);

TEST_P(IndexdAccounts, MembersRequestsWithoutAnAcceptedAccountGet401) {
    const std::string good = BasicAuthorizationValue({"alice", "right"});
    const std::string authorizations[] = {
        "",
        BasicAuthorizationValue({"alice", "wrong"}),
        BasicAuthorizationValue({"nobody", "right"}),
        BasicAuthorizationValue({"", ""}),
        "Basic !!!!",
        "Basic YWxpY2U=", // "alice" without ":"
        "Bearer " + good.substr(6),
        good + "x",
    };
    // Each from an address of its own, so that no address fails often enough to be held back.
    int source = 10;
    for (const auto& authorization : authorizations) {
        const std::string from = "127.0.0." + std::to_string(source++);
        for (const auto& request : {get("/members/msgsearch.php", authorization),
                                    get("/members/msgsearch.php?search=x", authorization),
                                    post("/members/msgids.php", "sid=1\r\n", authorization),
                                    get("/members/other", authorization), get("/members", authorization)}) {
            auto answer = test::SendRawFrom(from, server.port(), request);
            EXPECT_EQ(answer.status, 401) << authorization << "\n" << request;
            EXPECT_NE(answer.text.find("\r\nWWW-Authenticate: Basic realm="), std::string::npos)
                << answer.text;
        }
    }
    EXPECT_EQ(SendRaw(server.port(), get("/members/msgsearch.php", good)).status, 200);
    EXPECT_EQ(SendRaw(server.port(), get("/members/other", good)).status, 404);
}

TEST_P(IndexdAccounts, PasswordsAreStoredSaltedAndHashed) {
    server.addUser("bob", "right");
    auto database = server.storedBytes();
    EXPECT_EQ(database.find("right"), std::string::npos);
    std::regex digest("pbkdf2-sha256\\$[0-9]+\\$[0-9a-f]{32}\\$[0-9a-f]{64}");
    std::set<std::string> digests;
    for (auto it = std::sregex_iterator(database.begin(), database.end(), digest);
         it != std::sregex_iterator(); ++it)
        digests.insert(it->str());
    EXPECT_GE(digests.size(), 2u) << "the same password gives a different digest per account";
}

TEST_P(IndexdAccounts, ChangingAndRemovingAccountsTakesEffectAtOnce) {
    ServiceClient right(server.url(), {"alice", "right"});
    ServiceClient changed(server.url(), {"alice", "changed"});
    EXPECT_NO_THROW(right.Get("/members/msgsearch.php"));
    // An account accepted a moment ago is remembered, but only with the password it was accepted
    // with, and only while its stored digest stays the same.
    EXPECT_NO_THROW(right.Get("/members/msgsearch.php"));
    EXPECT_THROW(changed.Get("/members/msgsearch.php"), ServiceRequestError);
    EXPECT_THROW(ServiceClient(server.url(), {"alice", "righ"}).Get("/members/msgsearch.php"),
                 ServiceRequestError);
    server.addUser("alice", "changed");
    EXPECT_THROW(right.Get("/members/msgsearch.php"), ServiceRequestError);
    EXPECT_NO_THROW(changed.Get("/members/msgsearch.php"));
    server.removeUser("alice");
    EXPECT_THROW(changed.Get("/members/msgsearch.php"), ServiceRequestError);
    EXPECT_EQ(server.run({"remove-user", "alice"}).exitCode, 1);
}

TEST_P(IndexdAccounts, NamesBasicAuthenticationCannotCarryAreRefused) {
    for (const auto& name :
         std::vector<std::string>{"a:b", "", "with space", std::string(65, 'n'), "tab\there"}) {
        auto result = server.run({"add-user", name, "pw"});
        EXPECT_EQ(result.exitCode, 2) << name;
        EXPECT_FALSE(result.err.empty());
    }
}

TEST_P(IndexdAccounts, OpenRequestsNeedNoAccount) {
    server.setVersion("2.10.3");
    auto version = SendRaw(server.port(), get("/version.txt"));
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.text.substr(version.text.find("\r\n\r\n") + 4), "2.10.3\n");
    auto home = SendRaw(server.port(), get("/"));
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.text.find("<html>"), std::string::npos);
    for (const std::string bad : {"2.1", "a.b.c", "1.2.3.4", "1..2", "-1.0.0"})
        EXPECT_EQ(server.run({"set-version", bad}).exitCode, 2) << bad;
}

using IndexdVersion = test::OnEveryStore;
TARVIK_ON_EVERY_STORE(IndexdVersion);

TEST_P(IndexdVersion, ANewDatabaseReports100) {
    test::IndexServer server(onStore());
    EXPECT_EQ(ServiceClient(server.url(), {}).GetOpen("/version.txt"), "1.0.0\n");
}

} // namespace
} // namespace tarvik

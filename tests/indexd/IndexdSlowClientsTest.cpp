// Clients that send their requests slowly, or nothing at all, must not keep tarvik-indexd from
// answering the others, and are cut once their time is up; the connections of well-behaved
// clients still carry several requests.
#include "search/ServiceClient.h"
#include "support/IndexServer.h"
#include "support/Loopback.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tarvik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const ServiceAccount kAccount{"alice", "pw"};

class Socket {
public:
    explicit Socket(int port) : fd_(test::ConnectToLoopback(port)) {
        if (fd_ < 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~Socket() { closeNow(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Takes what has come without waiting; true once the service closed the connection.
    bool closedByService() {
        for (;;) {
            char buffer[4096];
            auto got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    // Everything until the service closes the connection, or until `limit` passes.
    std::string readToClose(std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) > 0 && closedByService())
                break;
        }
        return received;
    }
    void closeNow() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::string received;

private:
    int fd_;
};

std::string authorization() {
    return "Authorization: " + BasicAuthorizationValue(kAccount) + "\r\n";
}

std::string search(const std::string& extraHeaders = "") {
    return "GET /members/msgsearch.php?search=linux HTTP/1.1\r\nHost: x\r\n" + authorization() +
           extraHeaders + "\r\n";
}

int countAnswers(const std::string& text, const std::string& statusLine) {
    int count = 0;
    for (auto at = text.find(statusLine); at != std::string::npos; at = text.find(statusLine, at + 1))
        ++count;
    return count;
}

TEST(IndexdSlowClients, AreCutWhileOthersAreAnswered) {
    test::IndexServer server;
    server.addUser(kAccount.Username, kAccount.Password);

    // A byte now and then, well within the time any single read may take: each such client
    // used to keep one of the service's few workers for as long as it went on.
    const struct {
        std::string name;
        std::string opening; // then one byte a second, unless empty
        bool trickles;
    } kinds[] = {
        {"silent", "", false},
        {"head a byte at a time",
         "GET /members/msgsearch.php?search=linux HTTP/1.1\r\nHost: x\r\nX-Slow: ", true},
        {"body a byte at a time",
         "POST /members/msgids.php HTTP/1.1\r\nHost: x\r\n" + authorization() +
             "Content-Length: 100\r\n\r\nsid=",
         true},
    };
    constexpr int kSlowClients = 64;
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.push_back(std::make_unique<Socket>(server.port()));
        ASSERT_TRUE(slow.back()->send(kinds[i % 3].opening) || kinds[i % 3].opening.empty());
    }
    auto opened = Clock::now();
    std::this_thread::sleep_for(1s);

    // Answered while the slow clients are still within their own time.
    Socket good(server.port());
    ASSERT_TRUE(good.send(search("Connection: close\r\n")));
    auto answer =
        good.readToClose(std::chrono::duration_cast<std::chrono::milliseconds>(opened + 8s - Clock::now()));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\n\r\nTRVK"), std::string::npos);

    std::vector<bool> closed(slow.size(), false);
    auto giveUp = opened + 30s;
    while (Clock::now() < giveUp && std::count(closed.begin(), closed.end(), true) < kSlowClients) {
        for (std::size_t i = 0; i < slow.size(); ++i) {
            if (closed[i])
                continue;
            if (kinds[i % 3].trickles)
                slow[i]->send("1");
            closed[i] = slow[i]->closedByService();
        }
        std::this_thread::sleep_for(1s);
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
        const auto& kind = kinds[i % 3];
        EXPECT_TRUE(closed[i]) << kind.name << " client " << i << " is still connected";
        if (kind.trickles)
            EXPECT_EQ(slow[i]->received.rfind("HTTP/1.1 408 ", 0), 0u)
                << kind.name << ": " << slow[i]->received;
        else
            EXPECT_EQ(slow[i]->received, "") << kind.name;
    }
    EXPECT_NO_THROW(ServiceClient(server.url(), kAccount).Get("/members/msgsearch.php"));
    EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(IndexdConnections, CarryRequestsInOrderUntilTheServiceOrTheClientEndsThem) {
    test::IndexServer server;
    server.addUser(kAccount.Username, kAccount.Password);
    const std::string version = "GET /version.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string sidOne = "POST /members/msgids.php HTTP/1.1\r\nHost: x\r\n" + authorization() +
                               "Content-Length: 7\r\n\r\nsid=1\r\n";
    // A refused login leaves its body unread: what the body holds must not pass for a request.
    const std::string refusedWithARequestInside =
        "POST /members/msgids.php HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(version.size()) +
        "\r\n\r\n" + version;

    const struct {
        std::string name;
        std::vector<std::string> writes; // sent one after the other, a moment apart
        std::vector<std::string> answers;
    } cases[] = {
        {"sent together",
         {version + search() + sidOne + version + "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"},
         {"HTTP/1.1 200 ", "HTTP/1.1 200 ", "HTTP/1.1 404 ", "HTTP/1.1 200 ", "HTTP/1.1 404 "}},
        {"sent one by one",
         {version, search(), version + "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"},
         {"HTTP/1.1 200 ", "HTTP/1.1 200 ", "HTTP/1.1 200 ", "HTTP/1.1 404 "}},
        {"a request split in two",
         {"GET /version.txt HT", "TP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
         {"HTTP/1.1 200 "}},
        {"the service closes after five",
         {version + version + version + version + version + version},
         {"HTTP/1.1 200 ", "HTTP/1.1 200 ", "HTTP/1.1 200 ", "HTTP/1.1 200 ", "HTTP/1.1 200 "}},
        {"a refused login ends the connection", {refusedWithARequestInside + version}, {"HTTP/1.1 401 "}},
    };
    for (const auto& c : cases) {
        Socket client(server.port());
        for (const auto& bytes : c.writes) {
            ASSERT_TRUE(client.send(bytes)) << c.name;
            std::this_thread::sleep_for(100ms);
        }
        auto text = client.readToClose(10s);
        std::size_t at = 0;
        for (const auto& status : c.answers) {
            at = text.find("HTTP/1.1 ", at);
            ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
            EXPECT_EQ(text.compare(at, status.size(), status), 0) << c.name << ": " << text.substr(at, 40);
            ++at;
        }
        EXPECT_EQ(countAnswers(text, "HTTP/1.1 "), static_cast<int>(c.answers.size()))
            << c.name << ": " << text;
    }
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
} // namespace tarvik

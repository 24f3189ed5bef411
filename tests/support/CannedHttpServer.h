// A tiny HTTP server on a loopback port that answers requests with canned answers and keeps the raw
// requests it received: for the answers a real index service never gives (redirects, damaged
// result lists), for answers that wait until the test lets them go, and for looking at the bytes
// on the wire. support/RawHttp.h has the client side.
#pragma once

#include "support/Loopback.h" // ClosedLoopbackPort, for the tests of a service that is not there

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::test {

class CannedHttpServer {
public:
    // `answer` is sent as is (status line, headers, body); empty: never answer, hold the
    // connection until the server stops.
    explicit CannedHttpServer(std::string answer);

    // The answer to one request, chosen by the request's bytes.
    struct Reply {
        std::string answer; // sent as is; empty: never answer
        bool gated = false; // held back until openGate()
    };
    using Responder = std::function<Reply(const std::string& request)>;
    explicit CannedHttpServer(Responder responder);
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<std::string> requests() const;
    // Requests whose answer is being held back at the gate right now.
    int heldAtGate() const { return heldAtGate_.load(); }
    // Lets every held answer go, and later gated ones pass at once.
    void openGate();

    // A complete answer with the given status line, extra header lines and body.
    static std::string Answer(const std::string& statusLine, const std::string& body,
                              const std::string& extraHeaders = {});

private:
    void serve();
    void start();
    void answer(int connection, const Reply& reply);

    Responder responder_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::condition_variable gate_;
    bool gateOpen_ = false;
    std::atomic<int> heldAtGate_{0};
    std::thread thread_;
};

} // namespace tarvik::test

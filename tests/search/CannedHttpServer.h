// A tiny HTTP server on a loopback port that answers every request with one fixed answer and keeps
// the raw requests it received: for the answers a real index service never gives (redirects,
// damaged result lists) and for looking at the bytes on the wire.
#pragma once

#include <atomic>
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
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<std::string> requests() const;

    // A complete answer with the given status line, extra header lines and body.
    static std::string Answer(const std::string& statusLine, const std::string& body,
                              const std::string& extraHeaders = {});

private:
    void serve();

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A loopback port that nothing listens on.
int ClosedLoopbackPort();

} // namespace tarvik::test

// The connections of the service wait here, without a thread of their own, until their request
// has come whole (head and body) or its time is up; only then does one of a few workers answer it.
// A slow or silent client thus costs a socket and a small buffer, never a worker: the HTTP
// library alone gives every connection a worker from a fixed pool for as long as its client keeps
// sending a byte now and then, and 8 such clients were enough to stop every answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace httplib {
class Stream;
}

namespace tarvik::indexd {

struct GateLimits {
    // Counted from the accept, and on a kept-alive connection from the end of the previous answer.
    std::chrono::milliseconds firstByte{5000};     // a silent connection is closed without an answer
    std::chrono::milliseconds wholeRequest{10000}; // head and body must have come by then, else 408
    std::chrono::milliseconds writeStall{30000};   // longest wait for the client to take answer bytes
    int workers = 8;
    // Of the workers, these never answer a search, so that logins and segment lists are answered
    // while every other worker is busy with broad searches.
    int quickWorkers = 2;
    // Beyond it, the connection that has waited longest for its request is cut. Well below the
    // usual 1024 open files, so that the accept never runs out of them.
    std::size_t maxConnections = 512;
    std::size_t requestsPerConnection = 5;
    // A request announcing a longer body goes to a worker at once, to be refused there.
    std::size_t maxBody = 4096;
};

class RequestGate {
public:
    // Reads one request from the stream and answers it; false when the connection cannot go on.
    // `lastRequest`: the answer must close the connection. `clientCloses`: set when the request
    // asked for the connection to end after the answer.
    using Answer = std::function<bool(httplib::Stream&, bool lastRequest, bool& clientCloses)>;
    using Log = std::function<void(const std::string& line)>;

    // `tls`: the context of an HTTPS service, nullptr for plain HTTP. `log` may be empty.
    RequestGate(GateLimits limits, Answer answer, ssl_ctx_st* tls, Log log);
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    void Start();
    // Takes over an accepted socket; called by the accepting thread.
    void Adopt(int fd);
    // Ends the threads and closes every connection; answers under way are finished first.
    void Stop();

    struct Connection;

private:
    void gateLoop();
    void workerLoop(bool quickOnly);
    void serve(std::unique_ptr<Connection> connection, bool quickOnly);
    void handBack(std::unique_ptr<Connection> connection);
    void close(std::unique_ptr<Connection> connection);
    void cut(std::unique_ptr<Connection> connection);

    GateLimits limits_;
    Answer answer_;
    ssl_ctx_st* tls_;
    Log log_;

    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    std::atomic<std::size_t> open_{0};

    std::mutex mutex_;
    std::condition_variable readyChanged_;
    std::vector<std::unique_ptr<Connection>> arrivals_; // new and kept-alive, for the gate thread
    std::deque<std::unique_ptr<Connection>> ready_;     // whole requests, for the workers
    std::deque<std::unique_ptr<Connection>> searches_;  // whole search requests, for the others

    std::thread gate_;
    std::vector<std::thread> workers_;
};

} // namespace tarvik::indexd

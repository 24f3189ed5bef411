/*
 * Serves canned HTTP answers on a loopback port. One accepting thread starts a thread for each
 * connection. That thread reads one request, records it under mutex_, asks the responder for a
 * Reply and sends it, first waiting at the gate that openGate() opens if the Reply is gated. The
 * destructor sets stopping_ and wakes the gate, so that held connections and the accept loop end
 * before the threads are joined and the listener is closed.
 */
#include "support/CannedHttpServer.h"

#include "support/RawHttp.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

// Longer than any test: a client that sends half a request is held until the server stops.
constexpr auto kSilenceOfARequest = std::chrono::hours(1);

} // namespace

std::string CannedHttpServer::Answer(const std::string& statusLine, const std::string& body,
                                     const std::string& extraHeaders) {
    // An exact Content-Length together with Connection: close lets the client find the end of the
    // body without waiting for more bytes; a body "ok" gives "Content-Length: 2".
    return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extraHeaders + "\r\n" + body;
}

CannedHttpServer::CannedHttpServer(std::string answer)
    : responder_([answer = std::move(answer)](const std::string&) { return Reply{answer}; }) {
    start();
}

CannedHttpServer::CannedHttpServer(Responder responder) : responder_(std::move(responder)) {
    start();
}

void CannedHttpServer::start() {
    auto listener = ListenOnLoopback(8);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
    {
        // stopping_ is set under the mutex so that a connection in answer() cannot check its
        // predicate, miss this notify and then wait for good.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    gate_.notify_all();
    thread_.join();
    ::close(listener_);
}

void CannedHttpServer::openGate() {
    {
        std::lock_guard lock(mutex_);
        gateOpen_ = true;
    }
    gate_.notify_all();
}

void CannedHttpServer::answer(int connection, const Reply& reply) {
    if (reply.gated) {
        std::unique_lock lock(mutex_);
        ++heldAtGate_;
        // Waking on stopping_ as well keeps the destructor's join from hanging while an answer is
        // still held at the gate.
        gate_.wait(lock, [&] { return gateOpen_ || stopping_; });
        --heldAtGate_;
    }
    if (reply.answer.empty()) {
        // An empty answer polls the stop flag instead of waiting on gate_. The connection stays
        // open and silent until the destructor sets stopping_.
        while (!stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    (void)!::send(connection, reply.answer.data(), reply.answer.size(), MSG_NOSIGNAL);
}

std::vector<std::string> CannedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CannedHttpServer::serve() {
    // One thread per connection, so that an answer held at the gate does not hold up the others.
    std::vector<std::thread> connections;
    // The 50 ms accept timeout brings the loop back to the stop flag, so the destructor waits at
    // most about that long for the accept loop.
    while (!stopping_) {
        int connection = AcceptWithin(listener_, std::chrono::milliseconds(50));
        if (connection < 0)
            continue;
        connections.emplace_back([this, connection] {
            auto request =
                ReadHttpMessage(connection, BodyWithoutLength::None, kSilenceOfARequest, &stopping_);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            answer(connection, responder_(request));
            ::close(connection);
        });
    }
    // Joined only after the accept loop ends. Each thread finishes once its reply is sent, or once
    // stopping_ ends its read or its hold.
    for (auto& connection : connections)
        connection.join();
}

} // namespace tarvik::test

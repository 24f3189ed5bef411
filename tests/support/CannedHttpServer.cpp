#include "support/CannedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

// Reads one request: the head up to the empty line, then as many body bytes as announced.
std::string readRequest(int connection, const std::atomic<bool>& stopping) {
    std::string request;
    std::size_t expected = std::string::npos;
    while (!stopping) {
        pollfd fd{connection, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        char buffer[4096];
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(got));
        auto headEnd = request.find("\r\n\r\n");
        if (headEnd != std::string::npos && expected == std::string::npos) {
            std::size_t length = 0;
            auto at = request.find("Content-Length: ");
            if (at != std::string::npos && at < headEnd)
                length = std::stoul(request.substr(at + 16));
            expected = headEnd + 4 + length;
        }
        if (expected != std::string::npos && request.size() >= expected)
            break;
    }
    return request;
}

} // namespace

std::string CannedHttpServer::Answer(const std::string& statusLine, const std::string& body,
                                     const std::string& extraHeaders) {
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
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
    {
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
        gate_.wait(lock, [&] { return gateOpen_ || stopping_; });
        --heldAtGate_;
    }
    if (reply.answer.empty()) {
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
    while (!stopping_) {
        pollfd fd{listener_, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0)
            continue;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        connections.emplace_back([this, connection] {
            auto request = readRequest(connection, stopping_);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            answer(connection, responder_(request));
            ::close(connection);
        });
    }
    for (auto& connection : connections)
        connection.join();
}

int ClosedLoopbackPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

} // namespace tarvik::test

/*
 * Opens TCP connections for the news client and waits on sockets against a deadline. Connect
 * resolves the host and starts a non-blocking connect to each address in turn. It waits through
 * WaitForSocket, which polls in slices no longer than the abort interval so an abort request is
 * seen mid-wait. TcpSocket owns its descriptor and closes it on destruction, close or
 * move-assignment.
 */
#include "nntp/TcpSocket.h"

#include "nntp/NntpErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik {

namespace {

// A host containing a colon is taken as an IPv6 literal and bracketed: "::1" with port 563 gives
// "[::1]:563".
std::string Endpoint(const std::string& host, std::uint16_t port) {
    bool ipv6Literal = host.find(':') != std::string::npos;
    return (ipv6Literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Starts a connection to one address; the socket (non-blocking) or -1 with errno set.
int StartConnect(const addrinfo& address, bool& inProgress) {
    int fd =
        ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    inProgress = false;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return fd;
    // EINPROGRESS means the connect goes on in the background. The caller waits for writability
    // and then reads SO_ERROR.
    if (errno == EINPROGRESS) {
        inProgress = true;
        return fd;
    }
    // close may overwrite errno, so the connect error is saved and restored for Connect.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

WaitResult WaitForSocket(int fd, short events, NetClock::time_point deadline, const AbortWatch& abort) {
    for (;;) {
        // The abort flag is checked before the deadline on each pass, so a requested abort wins
        // over a timeout.
        if (abort.isRequested())
            return WaitResult::Aborted;
        auto now = NetClock::now();
        if (now >= deadline)
            return WaitResult::TimedOut;
        // Rounding up makes under a millisecond left still wait. The slice is capped by the check
        // interval only when an abort flag is set. For example, 1.2 s left with a 50 ms interval
        // polls 50 ms at a time. The clamp keeps the value within poll's int and at least 1.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto slice = abort.requested != nullptr ? std::min(left, abort.checkInterval) : left;
        pollfd entry{fd, events, 0};
        auto milliseconds = std::clamp<std::int64_t>(slice.count(), 1, std::numeric_limits<int>::max());
        int ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
        if (ready > 0)
            return WaitResult::Ready;
        // EINTR loops back, which rechecks the abort flag and the remaining time.
        if (ready < 0 && errno != EINTR)
            return WaitResult::Ready; // the call that follows reports the failure
    }
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void TcpSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool TcpSocket::peerClosed() const {
    if (fd_ < 0)
        return true;
    pollfd entry{fd_, POLLIN, 0};
    // With a zero timeout, no event means the connection is taken as open.
    if (::poll(&entry, 1, 0) <= 0)
        return false;
    if (entry.revents & (POLLERR | POLLNVAL))
        return true;
    char byte;
    // MSG_PEEK leaves the byte for the real read; 0 bytes means the peer shut down in order.
    ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TcpSocket TcpSocket::Connect(const std::string& host, std::uint16_t port, NetClock::time_point deadline,
                             const AbortWatch& abort) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        throw NntpConnectionError("Cannot resolve " + host + ": " +
                                  (resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved)));
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);

    // Overwritten by each failed address, so the final message names the last address's error.
    int lastError = ECONNREFUSED;
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        bool inProgress = false;
        TcpSocket socket(StartConnect(*address, inProgress));
        if (!socket.isOpen()) {
            lastError = errno;
            continue;
        }
        if (!inProgress)
            return socket;
        // One deadline covers all addresses. A timeout or abort ends Connect instead of moving to
        // the next address.
        switch (WaitForSocket(socket.fd(), POLLOUT, deadline, abort)) {
        case WaitResult::Aborted:
            throw NntpAborted();
        case WaitResult::TimedOut:
            throw NntpTimeout("Connection to " + Endpoint(host, port) + " timed out");
        case WaitResult::Ready:
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writability only means the attempt ended; SO_ERROR tells whether it succeeded. A failed
        // socket is closed by its destructor when the loop goes on.
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0)
            return socket;
        lastError = error;
    }
    throw NntpConnectionError("Cannot connect to " + Endpoint(host, port) + ": " + std::strerror(lastError));
}

} // namespace tarvik

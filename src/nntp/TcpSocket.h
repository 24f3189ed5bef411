// A non-blocking TCP connection to a host (IPv4 or IPv6) and the waits on it that give up at a
// deadline or when another thread asks to abort.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarvik {

using NetClock = std::chrono::steady_clock;

// What a waiting call looks at besides its deadline.
struct AbortWatch {
    const std::atomic<bool>* requested = nullptr; // none: never aborted
    std::chrono::milliseconds checkInterval{50};

    bool isRequested() const { return requested != nullptr && requested->load(std::memory_order_relaxed); }
};

enum class WaitResult { Ready, TimedOut, Aborted };

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), also when the peer hung up or the
// socket failed (the next call on it reports that).
WaitResult WaitForSocket(int fd, short events, NetClock::time_point deadline, const AbortWatch& abort);

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves `host` and tries its addresses in turn until one accepts or the deadline passes.
    // Throws NntpConnectionError (with the host, port and reason) or NntpAborted.
    static TcpSocket Connect(const std::string& host, std::uint16_t port, NetClock::time_point deadline,
                             const AbortWatch& abort);

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();
    // True when the peer has closed its side or the connection failed; data waiting to be read
    // does not count as closed.
    bool peerClosed() const;

private:
    explicit TcpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace tarvik

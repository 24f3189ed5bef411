#include "nntp/NetStream.h"

#include "nntp/NntpErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace tarvik {

namespace {

std::string Seconds(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

} // namespace

NetStream::NetStream(const NntpTimeouts& timeouts, const std::atomic<bool>& abortRequested)
    : timeouts_(timeouts), abort_{&abortRequested, timeouts.abortCheck} {}

NetStream::~NetStream() = default;

void NetStream::close() {
    tls_.reset();
    socket_.close();
    lowWater_ = 1;
}

void NetStream::fail(const std::string& message) {
    NntpConnectionError error(message); // before close(): the message may belong to the TLS session
    close();
    throw error;
}

void NetStream::failWait(WaitResult result, Phase phase) {
    close();
    if (result == WaitResult::Aborted)
        throw NntpAborted();
    switch (phase) {
    case Phase::Handshake:
        throw NntpTimeout("TLS handshake timed out (limit " + Seconds(timeouts_.connect) + ")");
    case Phase::Read:
        throw NntpTimeout("No answer from the server (limit " + Seconds(timeouts_.read) + ")");
    case Phase::Send:
        break;
    }
    throw NntpTimeout("Sending to the server timed out (limit " + Seconds(timeouts_.read) + ")");
}

void NetStream::checkAbort() {
    if (abort_.isRequested()) {
        close();
        throw NntpAborted();
    }
}

void NetStream::waitFor(short events, NetClock::time_point deadline, Phase phase) {
    WaitResult result = WaitForSocket(socket_.fd(), events, deadline, abort_);
    if (result != WaitResult::Ready)
        failWait(result, phase);
}

void NetStream::open(const NetEndpoint& endpoint) {
    close();
    checkAbort();
    auto deadline = NetClock::now() + timeouts_.connect;
    socket_ = TcpSocket::Connect(endpoint.host, endpoint.port, deadline, abort_);
    if (!endpoint.tls)
        return;
    try {
        if (!tlsContext_ || tlsCaFile_ != endpoint.caFile) {
            tlsContext_.reset();
            tlsContext_ = std::make_unique<TlsClientContext>(endpoint.caFile);
            tlsCaFile_ = endpoint.caFile;
        }
        tls_ = std::make_unique<TlsSession>(*tlsContext_, socket_.fd(), endpoint.host);
    } catch (...) {
        close();
        throw;
    }
    for (;;) {
        switch (tls_->handshake()) {
        case TlsSession::Status::Done:
            return;
        case TlsSession::Status::WantRead:
            waitFor(POLLIN, deadline, Phase::Handshake);
            break;
        case TlsSession::Status::WantWrite:
            waitFor(POLLOUT, deadline, Phase::Handshake);
            break;
        case TlsSession::Status::Closed:
        case TlsSession::Status::Failed:
            fail(tls_->failure());
        }
    }
}

void NetStream::setLowWater(std::size_t bytes) {
    if (bytes == lowWater_ || !socket_.isOpen())
        return;
    int value = static_cast<int>(bytes);
    // Without the option every byte wakes the reader, which is only slower.
    if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0)
        lowWater_ = bytes;
}

void NetStream::waitToRead(NetClock::time_point deadline) {
    if (lowWater_ <= 1) {
        waitFor(POLLIN, deadline, Phase::Read);
        return;
    }
    auto batchEnd = NetClock::now() + kBatchWait;
    WaitResult result = WaitForSocket(socket_.fd(), POLLIN, std::min(batchEnd, deadline), abort_);
    if (result == WaitResult::TimedOut && batchEnd < deadline)
        setLowWater(1); // the read that follows takes what there is, or waits for any byte
    else if (result != WaitResult::Ready)
        failWait(result, Phase::Read);
}

std::size_t NetStream::readSome(char* data, std::size_t capacity, std::size_t batch) {
    if (!isOpen())
        throw NntpConnectionError("Not connected");
    checkAbort();
    setLowWater(std::clamp<std::size_t>(batch, 1, kReadBatch));
    auto deadline = NetClock::now() + timeouts_.read;
    for (;;) {
        if (tls_) {
            std::size_t received = 0;
            switch (tls_->read(data, capacity, received)) {
            case TlsSession::Status::Done:
                return received;
            case TlsSession::Status::WantRead:
                waitToRead(deadline);
                break;
            case TlsSession::Status::WantWrite:
                waitFor(POLLOUT, deadline, Phase::Read);
                break;
            case TlsSession::Status::Closed:
            case TlsSession::Status::Failed:
                fail(tls_->failure());
            }
            continue;
        }
        ssize_t received = ::recv(socket_.fd(), data, capacity, 0);
        if (received > 0)
            return static_cast<std::size_t>(received);
        if (received == 0)
            fail("Connection closed by the server");
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            waitToRead(deadline);
        else if (errno != EINTR)
            fail(std::string("Read failed: ") + std::strerror(errno));
    }
}

void NetStream::writeAll(std::string_view bytes) {
    if (!isOpen())
        throw NntpConnectionError("Not connected");
    checkAbort();
    // A TLS write may wait for bytes to read, and must not wait for a batch.
    if (tls_)
        setLowWater(1);
    auto deadline = NetClock::now() + timeouts_.read;
    while (!bytes.empty()) {
        if (tls_) {
            std::size_t sent = 0;
            switch (tls_->write(bytes.data(), bytes.size(), sent)) {
            case TlsSession::Status::Done:
                bytes.remove_prefix(sent);
                break;
            case TlsSession::Status::WantRead:
                waitFor(POLLIN, deadline, Phase::Send);
                break;
            case TlsSession::Status::WantWrite:
                waitFor(POLLOUT, deadline, Phase::Send);
                break;
            case TlsSession::Status::Closed:
            case TlsSession::Status::Failed:
                fail(tls_->failure());
            }
            continue;
        }
        ssize_t sent = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0)
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            waitFor(POLLOUT, deadline, Phase::Send);
        else if (errno != EINTR)
            fail(std::string("Send failed: ") + std::strerror(errno));
    }
}

} // namespace tarvik

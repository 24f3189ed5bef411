// A byte stream to a server over TCP, plain or TLS from the first byte, whose every wait is
// bounded by the time limits and ends early when another thread asks to abort. Any failure closes
// the stream and throws NntpConnectionError (NntpAborted for an abort).
#pragma once

#include "nntp/NntpTimeouts.h"
#include "nntp/TcpSocket.h"
#include "nntp/TlsSession.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik {

struct NetEndpoint {
    std::string host;
    std::uint16_t port = 119;
    bool tls = false;
    std::string caFile; // extra trusted authorities for TLS; empty: the system's only
};

class NetStream {
public:
    // `abortRequested` must outlive the stream.
    NetStream(const NntpTimeouts& timeouts, const std::atomic<bool>& abortRequested);
    ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // Closes any open connection, then connects (and shakes hands for TLS) within the connect limit.
    void open(const NetEndpoint& endpoint);
    void close();
    bool isOpen() const { return socket_.isOpen(); }
    // False when the stream is closed or the server has closed its side.
    bool looksConnected() const { return socket_.isOpen() && !socket_.peerClosed(); }

    // Reads what has arrived, at least one byte, waiting up to the read limit for it. A caller that
    // knows more bytes follow at once (a body with further answers behind it) passes `batch`: the
    // thread then wakes when that many bytes are waiting rather than for every packet, and takes
    // whatever has arrived after kBatchWait at the latest, so that a short answer is never held.
    std::size_t readSome(char* data, std::size_t capacity, std::size_t batch = 0);
    void writeAll(std::string_view bytes);

    // Waking a thread costs more than copying a packet; a batch of this many bytes takes tens of
    // wake-ups down to one on a link that brings packets one by one.
    static constexpr std::size_t kReadBatch = 32 * 1024;
    static constexpr std::chrono::milliseconds kBatchWait{10};

private:
    [[noreturn]] void fail(const std::string& message);
    enum class Phase { Handshake, Read, Send };
    [[noreturn]] void failWait(WaitResult result, Phase phase);
    void waitFor(short events, NetClock::time_point deadline, Phase phase);
    // Waits for bytes to read; with a batch asked for, no longer than kBatchWait, after which the
    // batch is given up and any byte will do.
    void waitToRead(NetClock::time_point deadline);
    // Sets the socket's receive low-water mark (1: any byte wakes the reader).
    void setLowWater(std::size_t bytes);
    void checkAbort();

    NntpTimeouts timeouts_;
    AbortWatch abort_;
    TcpSocket socket_;
    std::string tlsCaFile_;
    std::unique_ptr<TlsClientContext> tlsContext_;
    std::unique_ptr<TlsSession> tls_;
    std::size_t lowWater_ = 1;
};

} // namespace tarvik

// TLS on top of a non-blocking socket: the client side of the handshake with the server's
// certificate checked against the system's trusted authorities (and an optional extra file of
// them) and against the host name, then encrypted reads and writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarvik {

struct SocketBioState;

// The trust settings shared by the connections of one server.
class TlsClientContext {
public:
    // Throws NntpConnectionError when `caFile` is given and cannot be read.
    explicit TlsClientContext(const std::string& caFile);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* get() const { return context_; }

private:
    SSL_CTX* context_ = nullptr;
};

class TlsSession {
public:
    enum class Status { Done, WantRead, WantWrite, Closed, Failed };

    // Prepares the client side on `fd` (which the caller keeps open and closes) for `host`, a
    // name or an IP address.
    TlsSession(const TlsClientContext& context, int fd, const std::string& host);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Status handshake();
    // On Done, `transferred` holds the count of bytes read or written (more than 0).
    Status read(char* data, std::size_t capacity, std::size_t& transferred);
    Status write(const char* data, std::size_t size, std::size_t& transferred);

    // Why the last call returned Failed (or Closed), in words.
    const std::string& failure() const { return failure_; }

private:
    Status classify(int result, const char* action);

    SSL* ssl_ = nullptr;
    std::unique_ptr<SocketBioState> bioState_;
    std::string failure_;
};

} // namespace tarvik

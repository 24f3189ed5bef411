/*
 * Runs OpenSSL's client side over a socket the caller owns. It uses its own BIO, whose read and
 * write call recv and send and record end of stream and errno in a SocketBioState.
 * TlsClientContext holds the verification settings. Each TlsSession makes its SSL object from the
 * context, attaches the BIO and sets the expected host. handshake, read and write return WantRead
 * or WantWrite so the caller can wait on the socket and repeat the call. classify turns every
 * other failure into Closed or Failed and keeps the reason in failure_.
 */
#include "nntp/TlsSession.h"

#include "nntp/NntpErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace tarvik {

// The socket under a session. OpenSSL's own socket layer writes with write(), which raises SIGPIPE
// on a connection the peer has closed and would end the program; this one sends with
// MSG_NOSIGNAL and remembers how the connection ended.
struct SocketBioState {
    int fd = -1;
    // Set when recv returned 0, the peer's orderly close.
    bool endOfStream = false;
    // errno of the last send or recv failure that was neither would-block nor interrupt; 0 while
    // there is none.
    int error = 0;
};

namespace {

int SocketBioWrite(BIO* bio, const char* data, int size) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    // Clearing first keeps a retry flag from an earlier call from marking a real failure as
    // retryable.
    BIO_clear_retry_flags(bio);
    ssize_t sent = ::send(state->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    // Would-block and EINTR become a retry request, which SSL_write reports as
    // SSL_ERROR_WANT_WRITE.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_write(bio);
    else
        state->error = errno;
    return -1;
}

int SocketBioRead(BIO* bio, char* data, int size) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t received = ::recv(state->fd, data, static_cast<std::size_t>(size), 0);
    if (received > 0)
        return static_cast<int>(received);
    // Returning 0 without a retry flag is end of file to OpenSSL. endOfStream lets classify tell
    // it from a socket error.
    if (received == 0) {
        state->endOfStream = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_read(bio);
    else
        state->error = errno;
    return -1;
}

// Only flush reports success; the BIO holds no buffer of its own. Every other control command
// returns 0.
long SocketBioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// Marks the BIO ready; TlsSession attaches its state with BIO_set_data afterwards.
int SocketBioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketBioMethod() {
    // A function-local static is built once on first use, even with concurrent callers. It is
    // never freed, so every session's BIO shares it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* created = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik socket");
        BIO_meth_set_write(created, SocketBioWrite);
        BIO_meth_set_read(created, SocketBioRead);
        BIO_meth_set_ctrl(created, SocketBioControl);
        BIO_meth_set_create(created, SocketBioCreate);
        return created;
    }();
    return method;
}

std::string OpenSslErrors() {
    std::string text;
    // Drains OpenSSL's error queue for this thread, joining its entries with "; ".
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

bool IsIpAddress(const std::string& host) {
    // Sized for an IPv6 address, the larger of the two that inet_pton may write.
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// SSL_read and SSL_write take an int count, so one call moves at most INT_MAX bytes.
int ClampedSize(std::size_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

} // namespace

TlsClientContext::TlsClientContext(const std::string& caFile) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr)
        throw NntpConnectionError("Cannot set up TLS: " + OpenSslErrors());
    // Refuses any protocol older than TLS 1.2.
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER and no callback, the handshake fails when the chain or the expected
    // host does not verify.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context_);
    ERR_clear_error(); // a missing system store is not fatal when an extra file is given
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) {
        std::string reason = OpenSslErrors();
        // The destructor does not run for a constructor that throws, so the context is freed here.
        SSL_CTX_free(context_);
        throw NntpConnectionError("Cannot read the certificate authority file " + caFile + ": " + reason);
    }
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(context_);
}

TlsSession::TlsSession(const TlsClientContext& context, int fd, const std::string& host)
    : bioState_(std::make_unique<SocketBioState>()) {
    // Clears errors left by other work so a failure message lists only this setup's errors.
    ERR_clear_error();
    ssl_ = SSL_new(context.get());
    // When SSL_new fails, no BIO is made; SSL_free accepts the null in that branch.
    BIO* bio = ssl_ != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        throw NntpConnectionError("Cannot set up TLS: " + OpenSslErrors());
    }
    // The BIO points at bioState_, which the session owns for as long as ssl_ exists.
    bioState_->fd = fd;
    BIO_set_data(bio, bioState_.get());
    // One BIO serves both directions; ssl_ takes it over and frees it in SSL_free.
    SSL_set_bio(ssl_, bio, bio);
    // An IP literal is matched against the certificate's IP entries and sent without SNI, which
    // carries names only. A name gets SNI and a host name check in which a wildcard must be a
    // whole label.
    if (IsIpAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_, host.c_str());
    }
    // Client role, so the first handshake, read or write starts the handshake.
    SSL_set_connect_state(ssl_);
}

TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

TlsSession::Status TlsSession::handshake() {
    // SSL_get_error reads the thread's error queue, so entries left from before would skew its
    // answer.
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    if (result == 1)
        return Status::Done;
    return classify(result, "TLS handshake failed");
}

TlsSession::Status TlsSession::read(char* data, std::size_t capacity, std::size_t& transferred) {
    ERR_clear_error();
    int result = SSL_read(ssl_, data, ClampedSize(capacity));
    if (result > 0) {
        transferred = static_cast<std::size_t>(result);
        return Status::Done;
    }
    return classify(result, "TLS read failed");
}

TlsSession::Status TlsSession::write(const char* data, std::size_t size, std::size_t& transferred) {
    ERR_clear_error();
    int result = SSL_write(ssl_, data, ClampedSize(size));
    if (result > 0) {
        transferred = static_cast<std::size_t>(result);
        return Status::Done;
    }
    return classify(result, "TLS write failed");
}

TlsSession::Status TlsSession::classify(int result, const char* action) {
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ)
        return Status::WantRead;
    if (error == SSL_ERROR_WANT_WRITE)
        return Status::WantWrite;
    // A close_notify, or a recv of 0 with no socket error, counts as Closed rather than Failed.
    if (error == SSL_ERROR_ZERO_RETURN || (bioState_->endOfStream && bioState_->error == 0)) {
        failure_ = "Connection closed by the server";
        return Status::Closed;
    }
    // A failed certificate check is named first, since it explains a handshake cut off by
    // verification.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
        failure_ = std::string(action) + ": certificate verify failed (" +
                   X509_verify_cert_error_string(verify) + ")";
    } else if (bioState_->error != 0) {
        failure_ = std::string(action) + ": " + std::strerror(bioState_->error);
    } else {
        // Otherwise the OpenSSL queue gives the reason; when it is empty, only the action is
        // reported.
        std::string reason = OpenSslErrors();
        failure_ = std::string(action) + (reason.empty() ? "" : ": " + reason);
    }
    return Status::Failed;
}

} // namespace tarvik

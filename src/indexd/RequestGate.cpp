#include "indexd/RequestGate.h"

// The build options of Debian's compiled cpp-httplib: the declarations must match them.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::indexd {

using Clock = std::chrono::steady_clock;

struct RequestGate::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    bool wantsWrite = false; // the TLS layer waits for the socket to take bytes, not to bring them
    std::string received;    // bytes read and not yet taken by the answering side
    std::size_t taken = 0;   // how many of `received` the answering side took
    bool heardFrom = false;  // a byte came since `since`
    Clock::time_point since; // start of the wait for the current request
    std::size_t answered = 0;
    std::string remoteIp;
    int remotePort = 0;
    std::string localIp;
    int localPort = 0;

    ~Connection() {
        if (ssl) {
            if (handshaken)
                SSL_shutdown(ssl); // one try: the socket does not wait
            SSL_free(ssl);
        }
        if (fd >= 0)
            ::close(fd);
    }

    void dropTaken() {
        received.erase(0, taken);
        taken = 0;
    }
};

namespace {

using Connection = RequestGate::Connection;

constexpr std::size_t kReadChunk = 4096;
// The library answers a longer first line with 414 and longer header lines with 400; a head this
// long is handed over to be refused rather than waited for.
constexpr std::size_t kMaxRequestLine = 8192 + 2;
constexpr std::size_t kMaxHead = 32 * 1024;

constexpr long kWouldBlock = -1;
constexpr long kBroken = -2;

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// Bytes from the connection: a count, 0 when the client closed, kWouldBlock or kBroken.
long receiveSome(Connection& c, char* into, std::size_t size) {
    c.wantsWrite = false;
    if (!c.ssl) {
        for (;;) {
            auto n = ::recv(c.fd, into, size, MSG_DONTWAIT);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kBroken;
        }
    }
    auto n = SSL_read(c.ssl, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0)
        return n;
    switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ:
        return kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
        c.wantsWrite = true;
        return kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        ERR_clear_error();
        return kBroken;
    }
}

long sendSome(Connection& c, const char* bytes, std::size_t size) {
    c.wantsWrite = true;
    if (!c.ssl) {
        for (;;) {
            auto n = ::send(c.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kBroken;
        }
    }
    auto n = SSL_write(c.ssl, bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0)
        return n;
    switch (SSL_get_error(c.ssl, n)) {
    case SSL_ERROR_WANT_READ:
        c.wantsWrite = false;
        return kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
        return kWouldBlock;
    default:
        ERR_clear_error();
        return kBroken;
    }
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Waits until the socket is ready for what the connection waits for; false at the deadline.
bool waitUntil(const Connection& c, Clock::time_point deadline) {
    return waitFor(c.fd, static_cast<short>(c.wantsWrite ? POLLOUT : POLLIN), deadline);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// True once the worker can answer without waiting for the client: the head and the body it
// announces are here, or what is here is refused whatever follows.
// A search of either protocol, by its request line: it may take up to its time limit, so it waits
// for a worker that may take that long.
bool isSearch(std::string_view data) {
    auto lineEnd = data.find('\n');
    auto line = data.substr(0, lineEnd);
    if (line.starts_with("GET /members/msgsearch.php?"))
        return line.find("search=") != std::string_view::npos;
    return line.starts_with("GET /api?") && line.find("search") != std::string_view::npos;
}

bool requestIsWhole(std::string_view data, std::size_t maxBody) {
    auto lineEnd = data.find('\n');
    if (lineEnd == std::string_view::npos)
        return data.size() > kMaxRequestLine;
    auto line = data.substr(0, lineEnd + 1);
    if (!line.ends_with(" HTTP/1.1\r\n") && !line.ends_with(" HTTP/1.0\r\n"))
        return true; // not HTTP: refused at once
    auto headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return data.size() > kMaxHead;
    auto head = data.substr(lineEnd + 1, headEnd + 2 - (lineEnd + 1));
    std::optional<std::size_t> length;
    while (!head.empty()) {
        auto end = head.find('\n');
        auto field = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        auto colon = field.find(':');
        if (colon == std::string_view::npos)
            continue;
        auto name = trim(field.substr(0, colon));
        auto value = trim(field.substr(colon + 1));
        // A chunked body or one the client sends only after an interim answer is read by the
        // worker, within the request's deadline all the same.
        if (equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Expect"))
            return true;
        if (equalsIgnoringCase(name, "Content-Length")) {
            std::size_t n = 0;
            auto [end2, error] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (length || error != std::errc() || end2 != value.data() + value.size())
                return true; // the library refuses it
            length = n;
        }
    }
    if (!length)
        return true;
    if (*length > maxBody)
        return true;
    return data.size() >= headEnd + 4 + *length;
}

// The answering side's view of a connection: first the bytes the gate gathered, then the socket,
// never past the request's deadline.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& c, Clock::time_point readDeadline, std::chrono::milliseconds writeStall)
        : c_(c), readDeadline_(readDeadline), writeStall_(writeStall) {}

    bool is_readable() const override {
        if (c_.taken < c_.received.size() || (c_.ssl && SSL_pending(c_.ssl) > 0))
            return true;
        return waitFor(c_.fd, POLLIN, readDeadline_);
    }
    bool is_writable() const override { return waitFor(c_.fd, POLLOUT, Clock::now() + writeStall_); }

    ssize_t read(char* into, size_t size) override {
        if (c_.taken < c_.received.size()) {
            auto n = std::min(size, c_.received.size() - c_.taken);
            std::copy_n(c_.received.data() + c_.taken, n, into);
            c_.taken += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            auto n = receiveSome(c_, into, size);
            if (n >= 0)
                return n;
            if (n == kBroken || !waitUntil(c_, readDeadline_)) {
                broken_ = true;
                return -1;
            }
        }
    }

    ssize_t write(const char* bytes, size_t size) override {
        noteAnswerHead(bytes, size);
        std::size_t done = 0;
        while (done < size) {
            auto n = sendSome(c_, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == kBroken || !waitUntil(c_, Clock::now() + writeStall_)) {
                broken_ = true;
                return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.remoteIp;
        port = c_.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.localIp;
        port = c_.localPort;
    }
    socket_t socket() const override { return c_.fd; }

    bool broken() const { return broken_; }
    // The answer told the client that the connection ends (a refused login leaves its body
    // unread, for one): what follows on it must not be taken for a request.
    bool answerCloses() const {
        auto end = answerHead_.find("\r\n\r\n");
        auto head = std::string_view(answerHead_).substr(0, end);
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string_view::npos) {
            at += 2;
            auto line = head.substr(at, head.find("\r\n", at) - at);
            auto colon = line.find(':');
            if (colon != std::string_view::npos &&
                equalsIgnoringCase(trim(line.substr(0, colon)), "Connection") &&
                equalsIgnoringCase(trim(line.substr(colon + 1)), "close"))
                return true;
        }
        return false;
    }

private:
    void noteAnswerHead(const char* bytes, std::size_t size) {
        if (headComplete_)
            return;
        answerHead_.append(bytes, std::min<std::size_t>(size, kMaxHead));
        headComplete_ = answerHead_.find("\r\n\r\n") != std::string::npos || answerHead_.size() >= kMaxHead;
    }

    Connection& c_;
    Clock::time_point readDeadline_;
    std::chrono::milliseconds writeStall_;
    bool broken_ = false;
    std::string answerHead_;
    bool headComplete_ = false;
};

enum class Progress { Waiting, Whole, Closed };

// Reads what the client sent so far, without waiting.
Progress pump(Connection& c, std::size_t maxBody) {
    if (c.ssl && !c.handshaken) {
        int r = SSL_accept(c.ssl);
        if (r != 1) {
            switch (SSL_get_error(c.ssl, r)) {
            case SSL_ERROR_WANT_READ:
                c.wantsWrite = false;
                return Progress::Waiting;
            case SSL_ERROR_WANT_WRITE:
                c.wantsWrite = true;
                return Progress::Waiting;
            default:
                ERR_clear_error();
                return Progress::Closed;
            }
        }
        c.handshaken = true;
    }
    char chunk[kReadChunk];
    for (;;) {
        if (requestIsWhole(c.received, maxBody))
            return Progress::Whole;
        auto n = receiveSome(c, chunk, sizeof chunk);
        if (n > 0) {
            c.received.append(chunk, static_cast<std::size_t>(n));
            c.heardFrom = true;
            continue;
        }
        // A client that closes before its request is whole wants no answer.
        return n == kWouldBlock ? Progress::Waiting : Progress::Closed;
    }
}

} // namespace

RequestGate::RequestGate(GateLimits limits, Answer answer, ssl_ctx_st* tls, Log log)
    : limits_(limits), answer_(std::move(answer)), tls_(tls), log_(std::move(log)) {}

RequestGate::~RequestGate() {
    Stop();
}

void RequestGate::Start() {
    if (started_)
        return;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot make the wake-up pipe");
    started_ = true;
    gate_ = std::thread([this] { gateLoop(); });
    for (int i = 0; i < limits_.workers; ++i) {
        const bool quickOnly = i < std::min(limits_.quickWorkers, limits_.workers - 1);
        workers_.emplace_back([this, quickOnly] { workerLoop(quickOnly); });
    }
}

void RequestGate::Stop() {
    if (!started_)
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    readyChanged_.notify_all();
    char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    gate_.join();
    for (auto& worker : workers_)
        worker.join();
    workers_.clear();
    arrivals_.clear();
    ready_.clear();
    searches_.clear();
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    started_ = false;
}

void RequestGate::Adopt(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since = Clock::now();
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, c->remoteIp, c->remotePort);
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, c->localIp, c->localPort);
    if (tls_) {
        c->ssl = SSL_new(tls_);
        if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1)
            return; // closed by the destructor
    }
    ++open_;
    handBack(std::move(c));
}

void RequestGate::handBack(std::unique_ptr<Connection> c) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            close(std::move(c));
            return;
        }
        arrivals_.push_back(std::move(c));
    }
    char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
}

void RequestGate::close(std::unique_ptr<Connection> c) {
    if (c) {
        c.reset();
        --open_;
    }
}

void RequestGate::cut(std::unique_ptr<Connection> c) {
    if (c->heardFrom && (!c->ssl || c->handshaken)) {
        static constexpr std::string_view kTimeout =
            "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 22\r\n\r\nRequest not received\r\n";
        sendSome(*c, kTimeout.data(), kTimeout.size()); // one try: a slow client is not waited for
        if (log_)
            log_(c->remoteIp + " (request not received in time) 408");
    }
    close(std::move(c));
}

void RequestGate::gateLoop() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> polled;
    auto deadlineOf = [this](const Connection& c) {
        return c.since + (c.heardFrom ? limits_.wholeRequest : limits_.firstByte);
    };
    std::vector<std::unique_ptr<Connection>> whole;
    auto settle = [&](std::unique_ptr<Connection>& c) {
        switch (pump(*c, limits_.maxBody)) {
        case Progress::Waiting:
            return;
        case Progress::Whole:
            whole.push_back(std::move(c));
            return;
        case Progress::Closed:
            close(std::move(c));
            return;
        }
    };
    for (;;) {
        std::vector<std::unique_ptr<Connection>> arrived;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            arrived.swap(arrivals_);
        }
        // A connection handed back may hold bytes that TLS decrypted already: the socket would not
        // tell of them.
        for (auto& c : arrived) {
            settle(c);
            if (c)
                waiting.push_back(std::move(c));
        }
        // Too many open: the connections that have waited longest for their requests go first.
        while (open_ > limits_.maxConnections && !waiting.empty()) {
            auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                           [](const auto& a, const auto& b) { return a->since < b->since; });
            cut(std::move(*oldest));
            waiting.erase(oldest);
        }

        auto now = Clock::now();
        auto next = now + std::chrono::seconds(60);
        polled.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const auto& c : waiting) {
            polled.push_back(pollfd{c->fd, static_cast<short>(c->wantsWrite ? POLLOUT : POLLIN), 0});
            next = std::min(next, deadlineOf(*c));
        }
        auto wait = whole.empty() ? std::chrono::ceil<std::chrono::milliseconds>(next - now).count() : 0;
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));
        if (polled[0].revents) {
            char drain[256];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        now = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            auto& c = waiting[i];
            if (polled.size() > i + 1 && polled[i + 1].revents)
                settle(c);
            if (c && now >= deadlineOf(*c))
                cut(std::move(c));
        }
        std::erase_if(waiting, [](const auto& c) { return !c; });
        if (!whole.empty()) {
            {
                std::lock_guard lock(mutex_);
                for (auto& c : whole)
                    (isSearch(c->received) ? searches_ : ready_).push_back(std::move(c));
            }
            whole.clear();
            readyChanged_.notify_all();
        }
    }
    for (auto& c : waiting)
        close(std::move(c));
}

void RequestGate::workerLoop(bool quickOnly) {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock lock(mutex_);
            readyChanged_.wait(lock, [this, quickOnly] {
                return stopping_ || !ready_.empty() || (!quickOnly && !searches_.empty());
            });
            if (stopping_)
                return;
            auto& queue = !ready_.empty() ? ready_ : searches_;
            c = std::move(queue.front());
            queue.pop_front();
        }
        serve(std::move(c), quickOnly);
    }
}

void RequestGate::serve(std::unique_ptr<Connection> c, bool quickOnly) {
    for (;;) {
        ConnectionStream stream(*c, c->since + limits_.wholeRequest, limits_.writeStall);
        ++c->answered;
        bool last = c->answered >= limits_.requestsPerConnection;
        bool clientCloses = false;
        bool goesOn = answer_(stream, last, clientCloses);
        if (!goesOn || last || clientCloses || stream.broken() || stream.answerCloses() || stopping_) {
            close(std::move(c));
            return;
        }
        c->dropTaken();
        c->since = Clock::now();
        c->heardFrom = !c->received.empty();
        // A request sent right behind the previous one is answered at once, unless it is a search
        // that this worker must leave to the others.
        if (!requestIsWhole(c->received, limits_.maxBody) || (quickOnly && isSearch(c->received))) {
            handBack(std::move(c));
            return;
        }
    }
}

} // namespace tarvik::indexd

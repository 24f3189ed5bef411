/*
 * An NNTP server on loopback for client tests, optionally over TLS with certificates from
 * MakeTlsTestFiles. An acceptor thread starts one thread per connection. Each connection thread
 * reads lines, records them as commands, and answers from the groups, articles and overview lines
 * the test has added. Switches for the greeting, login, delays, pacing, dropped bodies, group
 * faults and the connection limit live in settings_, which threads copy under mutex_ as they
 * reply, so a test can change them while clients are connected. Counters of connections, commands
 * and concurrent bodies let tests check how the client used the server.
 */
#include "support/NntpTestServer.h"

#include "support/Loopback.h"
#include "support/YEncPost.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {

namespace {

// A client that hangs up while the server writes must not end the test program with SIGPIPE;
// blocking it in the server's own threads leaves the rest of the program as it is.
void BlockSigpipeInThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string Upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

// For a line with no space, find gives npos and the whole line is taken: "quit" gives "QUIT".
std::string FirstWord(std::string_view line) {
    return Upper(line.substr(0, line.find(' ')));
}

std::string AfterFirstWord(std::string_view line) {
    auto space = line.find(' ');
    return space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
}

// The body as it goes on the wire: lines starting with "." get a second one, and "." ends it.
std::string Stuffed(std::string_view body) {
    std::string wire;
    wire.reserve(body.size() + body.size() / 64 + 8);
    std::size_t lineStart = 0;
    while (lineStart < body.size()) {
        // For example, ".hello\r\n" goes out as "..hello\r\n", so that the client does not read it
        // as the terminator.
        if (body[lineStart] == '.')
            wire.push_back('.');
        std::size_t lineEnd = body.find("\r\n", lineStart);
        // A last line without CRLF is taken to the end of the body; the CRLF is added below.
        lineEnd = lineEnd == std::string_view::npos ? body.size() : lineEnd + 2;
        wire.append(body.substr(lineStart, lineEnd - lineStart));
        lineStart = lineEnd;
    }
    // An empty body goes out as ".\r\n" alone.
    if (!body.empty() && !body.ends_with("\r\n"))
        wire.append("\r\n");
    wire.append(".\r\n");
    return wire;
}

[[noreturn]] void ThrowTls(const std::string& what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(what + ": " + reason);
}

// --- certificates -----------------------------------------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // With no config database, values such as "keyid:always" are resolved from the issuer given on
    // the next line.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr)
        ThrowTls("cannot make certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Certificate NewCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    Certificate certificate(X509_new());
    // Version value 2 means an X.509 v3 certificate, which is the version that can carry the
    // extensions added below.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // The certificate is valid from an hour in the past, which allows for clock differences, until
    // 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return certificate;
}

void WritePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path.string());
    // Each call writes exactly one thing: the certificate when one is given, else the private key.
    bool written = certificate != nullptr
                       ? PEM_write_X509(file, certificate) == 1
                       : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    if (!written)
        ThrowTls("cannot write " + path.string());
}

bool IsIpAddress(const std::string& name) {
    // The buffer is sized for an IPv6 address, which is large enough for either family.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

} // namespace

TlsTestFiles MakeTlsTestFiles(const std::filesystem::path& folder,
                              const std::vector<std::string>& serverNames) {
    // The counter is shared by every call in the test program, so each authority gets its own name
    // and serial numbers.
    static std::atomic<long> serial{1};
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey)
        ThrowTls("cannot make key");

    Certificate ca = NewCertificate(caKey.get(), "Tarvik Test Authority " + std::to_string(serial), serial++);
    // The authority is self-signed: its issuer is its own subject, and it is signed with its own
    // key below.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The subject key identifier lets the server certificate name this authority through its
    // authority key identifier.
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0)
        ThrowTls("cannot sign authority");

    std::string alternativeNames;
    for (const auto& name : serverNames)
        alternativeNames +=
            (alternativeNames.empty() ? "" : ",") + std::string(IsIpAddress(name) ? "IP:" : "DNS:") + name;
    Certificate server =
        NewCertificate(serverKey.get(), serverNames.empty() ? "server" : serverNames.front(), serial++);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!alternativeNames.empty())
        AddExtension(server.get(), ca.get(), NID_subject_alt_name, alternativeNames.c_str());
    if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0)
        ThrowTls("cannot sign server certificate");

    std::filesystem::create_directories(folder);
    TlsTestFiles files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    WritePem(files.caFile, ca.get(), nullptr);
    WritePem(files.certificateFile, server.get(), nullptr);
    WritePem(files.keyFile, nullptr, serverKey.get());
    return files;
}

// --- the server -------------------------------------------------------------------------------

namespace {

// BODY commands among the complete lines of `input`: received, not answered yet.
int BodiesWaiting(const std::string& input) {
    // Only lines that end in '\n' count. "BODY <a>\r\nBODY <b>\r\nBO" gives 2.
    int count = 0;
    for (std::size_t start = 0, lf; (lf = input.find('\n', start)) != std::string::npos; start = lf + 1)
        if (FirstWord(std::string_view(input).substr(start, lf - start)) == "BODY")
            ++count;
    return count;
}

} // namespace

// The acceptor and the count functions read fd, and dropAllConnections reads fd and sets dropped;
// they do so only under the server's mutex, while the protocol fields below belong to the
// connection's own thread.
struct NntpTestServer::Connection {
    int fd = -1; // closed by the connection's thread, under the server's mutex
    SSL* ssl = nullptr;
    bool dropped = false; // under the server's mutex
    // Counted when accepted, not when its thread starts: threads start in any order, and a count
    // taken later would see connections that arrived after this one.
    int openWhenAccepted = 0;
    // Set last by the connection's thread, so the acceptor knows it may join the thread and remove
    // the entry.
    std::atomic<bool> finished{false};
    std::thread thread;
    // Per-connection protocol state, used by the connection's thread only.
    bool loggedIn = false;
    std::string pendingUser;
    std::string input;
    std::string group; // selected by GROUP, for the overview
};

NntpTestServer::NntpTestServer() {
    start();
}

NntpTestServer::NntpTestServer(const TlsTestFiles& tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_file(tls_, tls.certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The context is freed before throwing because the destructor does not run when a
        // constructor throws; SSL_CTX_free ignores a null pointer.
        SSL_CTX_free(tls_);
        ThrowTls("cannot set up the TLS test server");
    }
    start();
}

void NntpTestServer::start() {
    try {
        auto listener = ListenOnLoopback(64);
        listener_ = listener.fd;
        port_ = listener.port;
    } catch (const std::runtime_error& error) {
        // The TLS context is freed for the same reason as in the constructor: a throw here means
        // no destructor runs.
        SSL_CTX_free(tls_);
        throw std::runtime_error(std::string("NNTP test server: ") + error.what());
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

NntpTestServer::~NntpTestServer() {
    // Setting stopping_ first makes the acceptor leave its loop within about 20 ms. Joining it
    // before dropAllConnections means no connection can be added after the drop.
    stopping_ = true;
    wake_.notify_all();
    acceptor_.join();
    dropAllConnections();
    for (auto& connection : connections_)
        connection->thread.join();
    ::close(listener_);
    SSL_CTX_free(tls_);
}

void NntpTestServer::acceptLoop() {
    BlockSigpipeInThisThread();
    while (!stopping_) {
        int fd = AcceptWithin(listener_, std::chrono::milliseconds(20));
        if (fd < 0)
            continue;
        // A reply goes out in pieces (status line, then the body); without this each body waits
        // for the acknowledgement of its status line, some milliseconds per article.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        // Finished connections are reaped at each accept. Each thread is joined before its
        // Connection is destroyed, because the thread holds a reference to it.
        connections_.remove_if([](const std::unique_ptr<Connection>& connection) {
            if (!connection->finished)
                return false;
            connection->thread.join();
            return true;
        });
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection& added = *connection;
        connections_.push_back(std::move(connection));
        // The count includes the new connection. With maxConnections 2, a third connection
        // accepted while two are still open counts 3 and is refused with 502.
        added.openWhenAccepted = static_cast<int>(std::count_if(
            connections_.begin(), connections_.end(), [](const auto& open) { return open->fd >= 0; }));
        ++accepted_;
        // The reference stays valid: the Connection is owned through a unique_ptr in connections_,
        // and its entry is removed only after finished is set.
        added.thread = std::thread([this, &added] {
            BlockSigpipeInThisThread();
            serve(added);
            // The descriptor is closed under the mutex, so that openConnectionCount and
            // dropAllConnections never see a closed descriptor, or a number the system has already
            // given to another socket, as open.
            std::lock_guard closing(mutex_);
            if (added.ssl != nullptr)
                SSL_free(added.ssl);
            added.ssl = nullptr;
            ::close(added.fd);
            added.fd = -1;
            added.finished = true;
        });
    }
}

NntpTestServer::Settings NntpTestServer::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool NntpTestServer::pause(Connection& connection, std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // The predicate form of wait_for returns true when stopping_ or dropped became true. True from
    // pause therefore means the whole delay passed; false tells the caller to give up its reply.
    return !wake_.wait_for(lock, delay, [&] { return stopping_ || connection.dropped; });
}

bool NntpTestServer::send(Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = 0;
        if (connection.ssl != nullptr) {
            int written = SSL_write(connection.ssl, bytes.data(),
                                    static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
            sent = written > 0 ? written : -1;
        } else {
            // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE on this send.
            sent = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        if (sent < 0) {
            if (connection.ssl == nullptr && errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool NntpTestServer::sendReply(Connection& connection, const std::string& line) {
    // The delay is applied before every reply, the greeting included, and ends early when the
    // connection is dropped or the server stops.
    auto delay = settings().replyDelay;
    if (delay.count() > 0 && !pause(connection, delay))
        return false;
    return send(connection, line + "\r\n");
}

void NntpTestServer::serve(Connection& connection) {
    if (tls_ != nullptr) {
        connection.ssl = SSL_new(tls_);
        SSL_set_fd(connection.ssl, connection.fd);
        // If the handshake fails, the connection ends here; the thread closes the descriptor and
        // frees the SSL object afterwards.
        if (SSL_accept(connection.ssl) != 1)
            return;
    }
    // silent, maxConnections and greeting are read once per connection from this copy; settings
    // are read again for each command below.
    Settings current = settings();
    if (current.silent) {
        // Reads what comes, answers nothing, until the client gives up and closes.
        char discard[4096];
        while (true) {
            ssize_t received = connection.ssl != nullptr ? SSL_read(connection.ssl, discard, sizeof discard)
                                                         : ::recv(connection.fd, discard, sizeof discard, 0);
            if (received > 0 || (received < 0 && connection.ssl == nullptr && errno == EINTR))
                continue;
            return;
        }
    }
    // The limit is checked after the TLS handshake, so a refused client still completes TLS before
    // it gets the 502.
    if (current.maxConnections > 0 && connection.openWhenAccepted > current.maxConnections) {
        sendReply(connection, "502 Too many connections");
        return;
    }
    switch (current.greeting) {
    case 200:
        if (!sendReply(connection, "200 Tarvik test server ready"))
            return;
        break;
    case 400:
        sendReply(connection, "400 Service temporarily unavailable");
        return;
    case 502:
        sendReply(connection, "502 Access denied");
        return;
    default:
        if (!sendReply(connection, std::to_string(current.greeting) + " Tarvik test server greeting"))
            return;
        // Any other code below 400, such as 201, goes on to serve commands; any other code of 400
        // or above ends the connection after the greeting.
        if (current.greeting >= 400)
            return;
    }

    char buffer[4096];
    for (;;) {
        // Complete lines already buffered are handled before the next read, so pipelined commands
        // are answered in the order they arrived.
        auto lf = connection.input.find('\n');
        if (lf != std::string::npos) {
            std::string line = connection.input.substr(0, lf);
            connection.input.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            {
                std::lock_guard lock(mutex_);
                // Every line is recorded, including those that get no answer and QUIT.
                commands_.push_back(line);
            }
            // Settings are read again for each line, so a test that turns silence on takes effect
            // in the middle of a connection. silentOnBodies swallows only BODY commands.
            if (auto now = settings(); now.silent || (now.silentOnBodies && FirstWord(line) == "BODY"))
                continue;
            if (FirstWord(line) == "QUIT") {
                sendReply(connection, "205 Bye");
                return;
            }
            handleCommand(connection, line);
            std::lock_guard lock(mutex_);
            // dropped may be set by sendBody, failGroupNow or dropAllConnections; the loop stops
            // once the handler returns.
            if (connection.dropped)
                return;
            continue;
        }
        ssize_t received = connection.ssl != nullptr ? SSL_read(connection.ssl, buffer, sizeof buffer)
                                                     : ::recv(connection.fd, buffer, sizeof buffer, 0);
        // 0 means the client closed the connection.
        if (received <= 0) {
            if (connection.ssl == nullptr && received < 0 && errno == EINTR)
                continue;
            return;
        }
        connection.input.append(buffer, static_cast<std::size_t>(received));
    }
}

void NntpTestServer::handleCommand(Connection& connection, const std::string& line) {
    Settings current = settings();
    std::string verb = FirstWord(line);
    std::string argument = AfterFirstWord(line);

    if (verb == "AUTHINFO") {
        std::string kind = FirstWord(argument);
        std::string value = AfterFirstWord(argument);
        // USER only stores the name. PASS checks the stored name together with the password, and
        // clears the name whatever the outcome, so a second PASS gets 482.
        if (kind == "USER") {
            connection.pendingUser = value;
            sendReply(connection, "381 Password required");
        } else if (kind == "PASS") {
            if (connection.pendingUser.empty()) {
                sendReply(connection, "482 Authentication commands issued out of sequence");
            } else if (current.login && connection.pendingUser == current.login->first &&
                       value == current.login->second) {
                connection.loggedIn = true;
                sendReply(connection, "281 Authentication accepted");
            } else {
                sendReply(connection, "481 Authentication failed");
            }
            connection.pendingUser.clear();
        } else {
            sendReply(connection, "501 Syntax error");
        }
        return;
    }

    // With readerModeFree, any MODE command passes without a login.
    bool free = current.readerModeFree && verb == "MODE";
    if (current.login && !connection.loggedIn && !free) {
        sendReply(connection, "480 Authentication required");
        return;
    }
    // The login is cleared after a command has passed, so with loginEveryCommand each later
    // command needs AUTHINFO again.
    if (current.loginEveryCommand)
        connection.loggedIn = false;

    if (verb == "MODE" && Upper(argument) == "READER") {
        sendReply(connection, "200 Reader mode, posting permitted");
    } else if (verb == "GROUP") {
        // Each call uses up one of the remaining faults; a faulted GROUP cuts the connection.
        if (failGroupNow(connection))
            return;
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            auto group = groups_.find(argument);
            auto overview = overview_.find(argument);
            if (group == groups_.end()) {
                reply = "411 No such newsgroup";
            } else if (overview != overview_.end()) {
                std::int64_t low = overviewLow_[argument];
                auto shown = overviewShown_.find(argument);
                auto end = shown == overviewShown_.end() ? overview->second.end()
                                                         : overview->second.upper_bound(shown->second);
                auto count = std::distance(overview->second.begin(), end);
                std::int64_t high = count == 0 ? low - 1 : std::prev(end)->first;
                if (count > 0)
                    low = std::max(low, overview->second.begin()->first);
                reply = "211 " + std::to_string(count) + " " + std::to_string(low) + " " +
                        std::to_string(high) + " " + argument;
                // Only groups with overview lines are remembered for XOVER; a GROUP of a plain
                // group leaves connection.group as it was.
                connection.group = argument;
            } else {
                // A plain group reports its number of articles, numbered from 1: three articles
                // give "211 3 1 3 g".
                auto count = std::to_string(group->second.size());
                reply = "211 " + count + " 1 " + count + " " + argument;
            }
        }
        sendReply(connection, reply);
    } else if (verb == "BODY") {
        // The argument needs at least one character between the angle brackets; the brackets are
        // removed before the lookup.
        if (argument.size() < 3 || argument.front() != '<' || argument.back() != '>')
            sendReply(connection, "501 Syntax error");
        else
            sendBody(connection, argument.substr(1, argument.size() - 2));
    } else if (verb == "LIST" && Upper(argument) == "OVERVIEW.FMT") {
        // The whole multi-line answer goes as one reply; sendReply adds the CRLF after the final
        // ".".
        sendReply(connection, "215 Order of fields in overview database\r\nSubject:\r\nFrom:\r\nDate:\r\n"
                              "Message-ID:\r\nReferences:\r\n:bytes\r\n:lines\r\nXref:full\r\n.");
    } else if (verb == "XOVER" || (verb == "OVER" && current.overUnderstood)) {
        sendOverview(connection, argument);
    } else if (verb == "HELP") {
        sendReply(connection, "100 Help text follows\r\nGROUP, BODY, HELP, MODE READER, AUTHINFO, QUIT\r\n"
                              "..and nothing else\r\n.");
    } else {
        sendReply(connection, "500 Unknown command");
    }
}

void NntpTestServer::sendBody(Connection& connection, const std::string& messageId) {
    Settings current = settings();
    // The shared_ptr keeps the body alive while it is sent, even if removeArticle or addArticle
    // replaces the entry in the meantime.
    std::shared_ptr<const std::string> stuffed;
    {
        std::lock_guard lock(mutex_);
        auto article = articles_.find(messageId);
        if (article != articles_.end())
            stuffed = article->second.wire;
    }
    if (!stuffed) {
        sendReply(connection, "430 No such article");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // bodyConnectionsNow_ counts the connections currently inside sendBody; the peak records
        // the highest count.
        bodyConnectionsPeak_ = std::max(bodyConnectionsPeak_, ++bodyConnectionsNow_);
        // This body plus the BODY commands still buffered on this connection gives how deep the
        // client pipelined its BODY commands.
        bodiesDuePeak_ = std::max(bodiesDuePeak_, 1 + BodiesWaiting(connection.input));
    }
    // The destructor lowers the count on every return path, early returns included.
    struct Sent {
        NntpTestServer& server;
        ~Sent() {
            std::lock_guard lock(server.mutex_);
            --server.bodyConnectionsNow_;
        }
    } sending{*this};
    if (!sendReply(connection, "222 0 <" + messageId + ">"))
        return;

    std::string_view wire = *stuffed;
    std::size_t limit = wire.size();
    // A drop with an empty message-id applies to every body. A 5000-byte body with a drop after
    // 1000 sends 1000 bytes, never sends the terminator, and then cuts the connection.
    bool dropAfter = current.drop && (current.drop->first.empty() || current.drop->first == messageId);
    if (dropAfter)
        limit = std::min(limit, current.drop->second);
    // With pacing, 4096 wire bytes at 1000 bytes per piece go out as 1000, 1000, 1000, 1000 and
    // 96, with a pause before every piece but the first.
    std::size_t piece = current.paceBytes > 0 ? current.paceBytes : limit;
    for (std::size_t sent = 0; sent < limit; sent += piece) {
        if (sent > 0 && current.pause.count() > 0 && !pause(connection, current.pause))
            return;
        if (!send(connection, wire.substr(sent, std::min(piece, limit - sent))))
            return;
    }
    if (dropAfter) {
        std::lock_guard lock(mutex_);
        // settings_ is read here rather than the copy, so that a once-only drop ends on the shared
        // settings and later bodies go out whole.
        if (settings_.dropOnce)
            settings_.drop.reset();
        connection.dropped = true;
        ::shutdown(connection.fd, SHUT_RDWR);
    }
}

bool NntpTestServer::failGroupNow(Connection& connection) {
    GroupFault fault;
    {
        std::lock_guard lock(mutex_);
        if (settings_.groupFaultsLeft <= 0)
            return false;
        --settings_.groupFaultsLeft;
        fault = settings_.groupFault;
    }
    // CutReply sends a partial status line with no CRLF, and Unavailable sends a 400; any other
    // fault cuts the connection without sending anything first.
    if (fault == GroupFault::CutReply)
        send(connection, "211 1 1 1 al");
    else if (fault == GroupFault::Unavailable)
        sendReply(connection, "400 Service temporarily unavailable");
    std::lock_guard lock(mutex_);
    connection.dropped = true;
    ::shutdown(connection.fd, SHUT_RDWR);
    return true;
}

void NntpTestServer::sendOverview(Connection& connection, const std::string& range) {
    auto dash = range.find('-');
    std::int64_t first = 0;
    std::int64_t last = 0;
    try {
        // "100-200" asks for 100 to 200, and "150" for 150 alone. "100-" makes stoll throw on the
        // empty end, which gives a 501.
        first = std::stoll(range.substr(0, dash));
        last = dash == std::string::npos ? first : std::stoll(range.substr(dash + 1));
    } catch (const std::exception&) {
        sendReply(connection, "501 Syntax error");
        return;
    }
    std::string wire;
    std::size_t count = 0;
    const Settings current = settings();
    // The cut applies only to requests whose last article is at or above overviewDropFrom; the
    // request then stops after overviewDropAfter lines.
    int dropAfter = last >= current.overviewDropFrom ? current.overviewDropAfter : -1;
    {
        std::lock_guard lock(mutex_);
        if (connection.group.empty()) {
            wire = "412 No newsgroup selected";
        } else {
            // operator[] creates an empty overview for a group that has none, so the lookup always
            // finds a map.
            const auto& lines = overview_[connection.group];
            if (auto shown = overviewShown_.find(connection.group); shown != overviewShown_.end())
                last = std::min(last, shown->second);
            for (auto line = lines.lower_bound(first); line != lines.end() && line->first <= last; ++line) {
                if (dropAfter >= 0 && static_cast<int>(count) == dropAfter)
                    break;
                wire += std::to_string(line->first) + "\t" + line->second + "\r\n";
                ++count;
            }
        }
    }
    // The 412 status is carried in wire and recognised here by its prefix.
    if (wire.rfind("412", 0) == 0) {
        sendReply(connection, wire);
        return;
    }
    // When a cut is due, even zero lines get a 224 followed by the cut, instead of a 423.
    if (count == 0 && dropAfter < 0) {
        sendReply(connection, "423 No articles in that range");
        return;
    }
    // The status line and the lines go out in separate sends; TCP_NODELAY, set in the acceptor,
    // keeps the second send from waiting on the first.
    if (!sendReply(connection, "224 Overview information follows") || !send(connection, wire))
        return;
    if (dropAfter >= 0) {
        std::lock_guard lock(mutex_);
        connection.dropped = true;
        ::shutdown(connection.fd, SHUT_RDWR);
        return;
    }
    send(connection, ".\r\n");
}

void NntpTestServer::addOverview(const std::string& group, std::int64_t number, const std::string& fields) {
    std::lock_guard lock(mutex_);
    // operator[] registers the group even when it has no articles, so GROUP finds it.
    groups_[group];
    overview_[group][number] = fields;
    // emplace leaves an existing low, such as one set by expireOverview, unchanged.
    overviewLow_.emplace(group, 1);
}

void NntpTestServer::expireOverview(const std::string& group, std::int64_t number) {
    std::lock_guard lock(mutex_);
    auto& lines = overview_[group];
    // Lines below number are erased, and low becomes number even when no lines remain.
    lines.erase(lines.begin(), lines.lower_bound(number));
    overviewLow_[group] = number;
}

void NntpTestServer::hideOverviewAbove(const std::string& group, std::int64_t number) {
    std::lock_guard lock(mutex_);
    // A number of 0 or below removes the limit.
    if (number > 0)
        overviewShown_[group] = number;
    else
        overviewShown_.erase(group);
}

void NntpTestServer::clearOverview(const std::string& group) {
    std::lock_guard lock(mutex_);
    overview_[group].clear();
    overviewLow_[group] = 1;
}

void NntpTestServer::setOverUnderstood(bool understood) {
    std::lock_guard lock(mutex_);
    settings_.overUnderstood = understood;
}

void NntpTestServer::dropInOverview(int lines, std::int64_t fromArticle) {
    std::lock_guard lock(mutex_);
    settings_.overviewDropAfter = lines;
    settings_.overviewDropFrom = fromArticle;
}

void NntpTestServer::addGroup(const std::string& group) {
    std::lock_guard lock(mutex_);
    groups_[group];
}

void NntpTestServer::addArticle(const std::string& group, const std::string& messageId,
                                std::string_view body) {
    // The body is dot-stuffed once, when it is added, and outside the mutex.
    auto wire = std::make_shared<const std::string>(Stuffed(body));
    std::lock_guard lock(mutex_);
    groups_[group].insert(messageId);
    articles_[messageId] = Article{group, std::move(wire)};
}

NzbFileSpec NntpTestServer::postFile(const std::string& group, const std::string& name, std::string_view data,
                                     std::size_t partSize) {
    if (partSize == 0)
        throw std::invalid_argument("parts of 0 bytes");
    // This rounds up, with at least one part for empty data: 10000 bytes in parts of 4000 give 3
    // parts, with ids from "part1of3.<name>@test" to "part3of3.<name>@test".
    const std::size_t parts = std::max<std::size_t>(1, (data.size() + partSize - 1) / partSize);
    std::vector<std::string> ids;
    for (std::size_t number = 1; number <= parts; ++number)
        ids.push_back("part" + std::to_string(number) + "of" + std::to_string(parts) + "." + name + "@test");
    return post(group, name, data, partSize, ids);
}

NzbFileSpec NntpTestServer::postFile(const std::string& group, const std::string& name, std::string_view data,
                                     const std::vector<std::string>& messageIds) {
    if (messageIds.empty())
        throw std::invalid_argument("a post needs a message-id");
    // This rounds up too: 10 bytes over 3 ids give (10 + 2) / 3 = 4 bytes per part. post() throws
    // when the split gives another number of articles.
    const std::size_t partSize =
        std::max<std::size_t>(1, (data.size() + messageIds.size() - 1) / messageIds.size());
    return post(group, name, data, partSize, messageIds);
}

NzbFileSpec NntpTestServer::post(const std::string& group, const std::string& name, std::string_view data,
                                 std::size_t partSize, const std::vector<std::string>& messageIds) {
    const auto articles = YEncPostArticles(name, data, partSize);
    if (articles.size() != messageIds.size())
        throw std::invalid_argument(std::to_string(data.size()) + " bytes do not make " +
                                    std::to_string(messageIds.size()) + " parts of equal size");
    NzbFileSpec file;
    // For a file a.bin in three parts, the subject is "\"a.bin\" yEnc (1/3)".
    file.subject = "\"" + name + "\" yEnc (1/" + std::to_string(articles.size()) + ")";
    file.groups = {group};
    for (std::size_t i = 0; i < articles.size(); ++i) {
        addArticle(group, messageIds[i], articles[i]);
        // Segments are numbered from 1, and each size is that of the article as stored, before
        // dot-stuffing.
        file.segments.push_back(
            {static_cast<std::int32_t>(i + 1), static_cast<std::int32_t>(articles[i].size()), messageIds[i]});
    }
    return file;
}

void NntpTestServer::removeArticle(const std::string& messageId) {
    std::lock_guard lock(mutex_);
    auto article = articles_.find(messageId);
    if (article == articles_.end())
        return;
    // The id is also removed from its group's set, so that GROUP counts one article fewer.
    groups_[article->second.group].erase(messageId);
    articles_.erase(article);
}

void NntpTestServer::removeGroup(const std::string& group) {
    std::lock_guard lock(mutex_);
    // Only the group entry is removed: GROUP then answers 411, while BODY still serves its
    // articles and the overview lines stay.
    groups_.erase(group);
}

void NntpTestServer::setGreeting(int code) {
    std::lock_guard lock(mutex_);
    settings_.greeting = code;
}

void NntpTestServer::requireLogin(std::string user, std::string password, bool everyCommand) {
    std::lock_guard lock(mutex_);
    // emplace replaces any account set earlier.
    settings_.login.emplace(std::move(user), std::move(password));
    settings_.loginEveryCommand = everyCommand;
}

void NntpTestServer::readerModeWithoutLogin(bool without) {
    std::lock_guard lock(mutex_);
    settings_.readerModeFree = without;
}

void NntpTestServer::setSilent(bool silent) {
    std::lock_guard lock(mutex_);
    settings_.silent = silent;
}

void NntpTestServer::setSilentOnBodies(bool silent) {
    std::lock_guard lock(mutex_);
    settings_.silentOnBodies = silent;
}

void NntpTestServer::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    settings_.replyDelay = delay;
}

void NntpTestServer::setBodyPace(std::size_t chunkBytes, std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    settings_.paceBytes = chunkBytes;
    settings_.pause = interval;
}

void NntpTestServer::dropInBody(std::string messageId, std::size_t afterBytes) {
    std::lock_guard lock(mutex_);
    settings_.drop.emplace(std::move(messageId), afterBytes);
    // Without the once flag, every matching body is cut until clearDropInBody.
    settings_.dropOnce = false;
}

void NntpTestServer::dropInBodyOnce(std::string messageId, std::size_t afterBytes) {
    std::lock_guard lock(mutex_);
    settings_.drop.emplace(std::move(messageId), afterBytes);
    settings_.dropOnce = true;
}

void NntpTestServer::clearDropInBody() {
    std::lock_guard lock(mutex_);
    settings_.drop.reset();
}

void NntpTestServer::failGroup(GroupFault fault, int times) {
    std::lock_guard lock(mutex_);
    settings_.groupFault = fault;
    // Each faulted GROUP lowers times by one; a value of 0 or below ends the faults.
    settings_.groupFaultsLeft = times;
}

void NntpTestServer::setMaxConnections(int count) {
    std::lock_guard lock(mutex_);
    settings_.maxConnections = count;
}

void NntpTestServer::dropAllConnections() {
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            // dropped is set for connections that have already closed as well. The notify below
            // makes any pause() return early.
            connection->dropped = true;
            if (connection->fd >= 0)
                ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
    wake_.notify_all();
}

int NntpTestServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    // accepted_ counts every connection accepted since the last resetCounters, open or closed,
    // unlike openConnectionCount.
    return accepted_;
}

int NntpTestServer::openConnectionCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [](const auto& connection) { return connection->fd >= 0; }));
}

int NntpTestServer::commandCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(commands_.size());
}

int NntpTestServer::commandCount(std::string_view verb) const {
    std::string wanted = Upper(verb);
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(commands_.begin(), commands_.end(), [&](const std::string& line) {
        std::string upper = Upper(line);
        // The verb must be followed by a space or the end of the line: "BODY" matches "body <x>"
        // but not "BODYX".
        return upper.rfind(wanted, 0) == 0 && (upper.size() == wanted.size() || upper[wanted.size()] == ' ');
    }));
}

std::vector<std::string> NntpTestServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

int NntpTestServer::peakBodyConnections() const {
    std::lock_guard lock(mutex_);
    return bodyConnectionsPeak_;
}

int NntpTestServer::peakBodiesDue() const {
    std::lock_guard lock(mutex_);
    return bodiesDuePeak_;
}

void NntpTestServer::resetCounters() {
    std::lock_guard lock(mutex_);
    accepted_ = 0;
    commands_.clear();
    // The peak restarts from the current count, so bodies still being sent are counted afterwards.
    bodyConnectionsPeak_ = bodyConnectionsNow_;
    bodiesDuePeak_ = 0;
}

} // namespace tarvik::test

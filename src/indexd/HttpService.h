// The service's HTTP side: the members requests (account check, search, segment list), each
// behind an HTTP Basic account check, and the open ones (release number, home page).
#pragma once

#include "indexd/FailedLoginThrottle.h"
#include "indexd/LoginCache.h"
#include "indexd/NewznabRoutes.h"
#include "indexd/RequestGate.h"
#include "indexd/store/IndexStore.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace tarvik::indexd {

class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServiceOptions {
    int maxResults = 500; // most files in one search answer
    // Both set: serve HTTPS with this certificate chain and private key (PEM files).
    std::string tlsCertificate;
    std::string tlsKey;
    bool logRequests = true;                                // one line per request on standard error
    ThrottleLimits failedLogins;                            // per client address
    ThrottleLimits accountFailures = kAccountFailureLimits; // per account name
    ThrottleLimits serviceFailures = kOverallFailureLimits; // for the whole service
};

// What the account checks cost so far: password digests derived, and logins refused without one
// because their address, their account or the whole service had failed too often.
struct LoginFigures {
    std::uint64_t digests = 0;
    std::uint64_t throttled = 0;
};

// Request limits: the longest POST body and the most accounts' name bytes looked at.
inline constexpr std::size_t kMaxRequestBody = 4096;
inline constexpr std::size_t kMaxAccountNameBytes = 64;

class HttpService {
public:
    HttpService(IndexStore& database, ServiceOptions options);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds the listening socket; port 0 picks a free one. Returns the bound port; throws
    // ServiceError when the address cannot be bound.
    int Bind(const std::string& host, int port);
    // Serves until Stop; returns at once when nothing was bound.
    void Run();
    // May be called from any thread.
    void Stop();
    bool UsesTls() const { return !options_.tlsCertificate.empty(); }
    LoginFigures Logins();

private:
    void installRoutes();
    // `whose`: "from this address", "for this account", "on this service".
    void tooManyFailures(const httplib::Request& request, httplib::Response& response,
                         const FailedLoginThrottle::Verdict& verdict, const std::string& whose);

    IndexStore& database_;
    ServiceOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<RequestGate> gate_;
    std::function<void()> widenBacklog_;
    LoginCache logins_;
    FailedLoginThrottle failedLogins_;
    FailedLoginThrottle accountFailures_;
    FailedLoginThrottle serviceFailures_;
    std::atomic<std::uint64_t> digests_{0};
    NewznabRoutes newznab_;
};

// True for an account name the service accepts: 1 to kMaxAccountNameBytes printable ASCII
// bytes without spaces or ":" (Basic authentication ends the name at the first ":").
bool IsValidAccountName(const std::string& name);

} // namespace tarvik::indexd

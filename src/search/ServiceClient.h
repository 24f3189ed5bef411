// Requests to the index service: one fresh HTTP connection per request, the account sent as HTTP
// Basic authentication with the first request, redirects never followed, only a 2xx status taken
// as success, and time limits so that no request hangs.
#pragma once

#include "core/settings/Settings.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

// Time limits of every request: establishing the connection, and the whole exchange.
inline constexpr std::chrono::milliseconds kServiceConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kServiceTotalTimeout{60'000};
// An answer larger than this is refused rather than held in memory.
inline constexpr std::size_t kMaxServiceAnswerBytes = 64u * 1024 * 1024;

// Why a request did not end with a 2xx status.
enum class ServiceFailure {
    Status,       // the service answered with another status
    Redirect,     // the service answered with a redirect, which is not followed
    NoConnection, // refused, unreachable, broken off, or the secure connection failed
    TimedOut,     // no complete answer within the time limits
    TooLarge,     // the answer is larger than kMaxServiceAnswerBytes
    BadAddress,   // the service address is not an http:// or https:// address
    Other,
};

// A request that did not end with a 2xx status: the message says why for people, failure() and
// status() for the program.
class ServiceRequestError : public std::runtime_error {
public:
    ServiceRequestError(ServiceFailure failure, const std::string& message, int status = 0,
                        std::string body = {}, std::optional<std::int64_t> retryAfterSeconds = std::nullopt)
        : std::runtime_error(message), failure_(failure), status_(status), body_(std::move(body)),
          retryAfterSeconds_(retryAfterSeconds) {}
    ServiceFailure failure() const { return failure_; }
    // The HTTP status of a Status or Redirect failure, else 0.
    int status() const { return status_; }
    // What a Status failure's answer said (its first kMaxErrorBodyBytes): an indexer explains a
    // limit there.
    const std::string& body() const { return body_; }
    // How long a Status failure's Retry-After header asks to wait (in seconds, also when it gave a
    // date); none without the header.
    std::optional<std::int64_t> retryAfterSeconds() const { return retryAfterSeconds_; }

    static constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

private:
    ServiceFailure failure_;
    int status_;
    std::string body_;
    std::optional<std::int64_t> retryAfterSeconds_;
};

// The failure in a few words, for a status line: the status with its phrase ("503 Service
// Unavailable"), "no connection", "timed out", "answer too large", "bad service address".
std::string ShortFailureReason(const ServiceRequestError& error);

struct ServiceAccount {
    std::string Username;
    std::string Password;
};

struct ServiceClientOptions {
    std::chrono::milliseconds connectTimeout = kServiceConnectTimeout;
    std::chrono::milliseconds totalTimeout = kServiceTotalTimeout;
    // Certificate authorities to trust for https besides none: empty means the system's store.
    std::string caFile;
};

class ServiceClient {
public:
    // `serviceUrl` is the base address ("http://host:port" or "https://host/prefix"); it is checked
    // when a request is made, so that a bad address fails like any other request.
    ServiceClient(std::string serviceUrl, ServiceAccount account, ServiceClientOptions options = {});

    // The service address and the account of the settings.
    static ServiceClient FromSettings(const Settings& settings, ServiceClientOptions options = {});

    // GET with the account; `pathAndQuery` starts with "/". Returns the body of a 2xx answer and
    // throws ServiceRequestError otherwise.
    std::string Get(std::string_view pathAndQuery) const;
    // GET without the account (the open requests of the service).
    std::string GetOpen(std::string_view pathAndQuery) const;
    // POST as HTTP/1.0 with the account and `body` as an "application/x-www-form-urlencoded" form.
    std::string PostForm(std::string_view path, std::string_view body) const;

    const std::string& serviceUrl() const { return serviceUrl_; }

private:
    enum class Method { Get, Post };
    std::string perform(Method method, std::string_view path, std::string_view body, bool withAccount) const;

    std::string serviceUrl_;
    ServiceAccount account_;
    ServiceClientOptions options_;
};

// The "Authorization" header value for an account: "Basic " and the Base64 form of "user:password".
std::string BasicAuthorizationValue(const ServiceAccount& account);

// Initialises the HTTP library once per process; safe to call from any thread.
void EnsureHttpLibraryReady();

} // namespace tarvik

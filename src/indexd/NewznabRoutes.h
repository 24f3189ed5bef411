// The newznab requests (/api): t=caps, t=search and t=get, each account known by its API key.
// Kept apart from the HTTP library, so that a request is a list of parameters and an answer a
// status, headers and a body.
#pragma once

#include "indexd/FailedLoginThrottle.h"
#include "indexd/store/IndexStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::indexd {

struct ApiRequest {
    std::vector<std::pair<std::string, std::string>> params; // decoded, in request order
    std::string address;                                     // the client's
    std::string base;                                        // "http://host:port", for links
};

struct ApiAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct NewznabLimits {
    int maxResults = 500;
    int defaultResults = 100;
};

// newznab's error codes.
enum ApiErrorCode {
    kWrongCredentials = 100,
    kAccountSuspended = 101,
    kMissingParameter = 200,
    kWrongParameter = 201,
    kNoSuchFunction = 202,
    kFunctionNotAvailable = 203,
    kNoSuchItem = 300,
    kLimitReached = 429,
    kUnknownError = 900,
};

class NewznabRoutes {
public:
    using Now = std::function<std::int64_t()>; // seconds since 1970

    // Wrong keys take from the address's and the service's budgets of failed logins, the ones
    // the passwords of the members requests take from.
    NewznabRoutes(IndexStore& database, NewznabLimits limits, FailedLoginThrottle& addressFailures,
                  FailedLoginThrottle& serviceFailures, Now now);

    ApiAnswer Answer(const ApiRequest& request);

private:
    struct Caller {
        std::string account;
        std::string key;
    };

    ApiAnswer search(const ApiRequest& request, const Caller& caller);
    ApiAnswer get(const ApiRequest& request, const Caller& caller);

    IndexStore& database_;
    NewznabLimits limits_;
    FailedLoginThrottle& addressFailures_;
    FailedLoginThrottle& serviceFailures_;
    Now now_;
};

} // namespace tarvik::indexd

// Requests to newznab indexers: the search and the capability check, each one GET of "/api" with
// the indexer's key, the answer read into releases or a typed error.
#pragma once

#include "core/settings/Settings.h"
#include "search/NewznabAnswer.h"
#include "search/ServiceClient.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct NewznabIndexer {
    std::string Url; // the indexer's address; "/api" is added
    std::string ApiKey;
};

// The indexers of the settings that have an address: ServiceURL with ApiKey first, then
// Indexer2 and Indexer3.
std::vector<NewznabIndexer> NewznabIndexersOf(const Settings& settings);

bool UsesNewznab(const Settings& settings);

// "/api?t=search&q=WORDS&apikey=KEY" with both encoded as search words are.
std::string NewznabSearchPath(std::string_view words, std::string_view apiKey);
// "/api?t=caps&apikey=KEY".
std::string NewznabCapsPath(std::string_view apiKey);

// The indexer's error element (or a limit told by the HTTP status): the message says what it is.
class NewznabRequestError : public std::runtime_error {
public:
    explicit NewznabRequestError(NewznabError error)
        : std::runtime_error(NewznabErrorText(error)), error_(std::move(error)) {}
    const NewznabError& error() const { return error_; }

private:
    NewznabError error_;
};

// GET of `pathAndQuery` at `base` without a login (a newznab key travels in the query). A 429
// answer becomes a NewznabRequestError with the indexer's own error element where it gave one and
// the time its Retry-After names; other failures stay ServiceRequestError.
std::string GetFromIndexer(const std::string& base, std::string_view pathAndQuery,
                           const ServiceClientOptions& options);

// Asks the indexer and reads its answer. Throws NewznabRequestError for an error element or a
// 429 status, ServiceRequestError when the indexer cannot be reached or answers another non-2xx
// status, and std::runtime_error for an answer that is no newznab answer.
NewznabAnswer AskNewznab(const NewznabIndexer& indexer, std::string_view pathAndQuery,
                         const ServiceClientOptions& options);

} // namespace tarvik

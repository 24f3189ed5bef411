/*
 * Builds newznab request paths and runs them through ServiceClient without a login. GetFromIndexer
 * turns a 429 status into a NewznabRequestError. AskNewznab also throws for an error element or an
 * unreadable body, so it returns only Releases or Caps answers. NewznabIndexersOf gives the list
 * of indexers taken from the settings.
 */
#include "search/NewznabClient.h"

#include "search/SearchRequest.h"

#include <ctime>

namespace tarvik {

// An indexer without an address is left out, but one with an address and an empty key is kept; the
// order is fixed.
std::vector<NewznabIndexer> NewznabIndexersOf(const Settings& settings) {
    std::vector<NewznabIndexer> indexers;
    for (const auto& [url, key] : {std::pair{&settings.ServiceURL, &settings.ApiKey},
                                   std::pair{&settings.Indexer2URL, &settings.Indexer2ApiKey},
                                   std::pair{&settings.Indexer3URL, &settings.Indexer3ApiKey}})
        if (!url->empty())
            indexers.push_back({*url, *key});
    return indexers;
}

bool UsesNewznab(const Settings& settings) {
    return settings.ServiceKind == kServiceKindNewznab;
}

// The key is encoded as well, so a key containing "&" or "=" cannot break the query.
std::string NewznabSearchPath(std::string_view words, std::string_view apiKey) {
    return "/api?t=search&q=" + EncodeSearchWords(words) + "&apikey=" + EncodeSearchWords(apiKey);
}

std::string NewznabCapsPath(std::string_view apiKey) {
    return "/api?t=caps&apikey=" + EncodeSearchWords(apiKey);
}

// Each call makes its own client with an empty account. Only status 429 is rewritten; every other
// failure is rethrown unchanged, keeping its type.
std::string GetFromIndexer(const std::string& base, std::string_view pathAndQuery,
                           const ServiceClientOptions& options) {
    ServiceClient client(base, ServiceAccount{}, options);
    try {
        return client.GetOpen(pathAndQuery);
    } catch (const ServiceRequestError& error) {
        if (error.failure() != ServiceFailure::Status || error.status() != 429)
            throw;
        // This stands only when the body holds no error element; an element the body does hold
        // replaces it whole, including a code that may not be 429.
        NewznabError limit{429, "Request limit reached", std::nullopt};
        if (auto told = ReadNewznabAnswer(error.body()); told.Kind == NewznabAnswerKind::Error)
            limit = told.Error;
        // Retry-After is applied after the replacement, so the header's time is kept even when the
        // body gave its own error. A wait of 120 seconds becomes now plus 120.
        if (auto wait = error.retryAfterSeconds())
            limit.RetryAt = static_cast<std::int64_t>(std::time(nullptr)) + *wait;
        throw NewznabRequestError(limit);
    }
}

NewznabAnswer AskNewznab(const NewznabIndexer& indexer, std::string_view pathAndQuery,
                         const ServiceClientOptions& options) {
    // The key travels in the query, as newznab has it; no Basic login is sent.
    const std::string body = GetFromIndexer(indexer.Url, pathAndQuery, options);
    auto answer = ReadNewznabAnswer(body);
    // Error is tested before Unreadable, and the caller must still check that a returned Kind
    // (Releases or Caps) fits the request it made.
    if (answer.Kind == NewznabAnswerKind::Error)
        throw NewznabRequestError(answer.Error);
    if (answer.Kind == NewznabAnswerKind::Unreadable)
        throw std::runtime_error("The indexer at " + indexer.Url + " gave no newznab answer (" +
                                 answer.Problem + ")");
    return answer;
}

} // namespace tarvik

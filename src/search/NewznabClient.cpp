#include "search/NewznabClient.h"

#include "search/SearchRequest.h"

namespace tarvik {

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

std::string NewznabSearchPath(std::string_view words, std::string_view apiKey) {
    return "/api?t=search&q=" + EncodeSearchWords(words) + "&apikey=" + EncodeSearchWords(apiKey);
}

std::string NewznabCapsPath(std::string_view apiKey) {
    return "/api?t=caps&apikey=" + EncodeSearchWords(apiKey);
}

NewznabAnswer AskNewznab(const NewznabIndexer& indexer, std::string_view pathAndQuery,
                         const ServiceClientOptions& options) {
    // The key travels in the query, as newznab has it; no Basic login is sent.
    ServiceClient client(indexer.Url, ServiceAccount{}, options);
    std::string body;
    try {
        body = client.GetOpen(pathAndQuery);
    } catch (const ServiceRequestError& error) {
        if (error.failure() == ServiceFailure::Status && error.status() == 429)
            throw NewznabRequestError({429, "Request limit reached"});
        throw;
    }
    auto answer = ReadNewznabAnswer(body);
    if (answer.Kind == NewznabAnswerKind::Error)
        throw NewznabRequestError(answer.Error);
    if (answer.Kind == NewznabAnswerKind::Unreadable)
        throw std::runtime_error("The indexer at " + indexer.Url + " gave no newznab answer (" +
                                 answer.Problem + ")");
    return answer;
}

} // namespace tarvik

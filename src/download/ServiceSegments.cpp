#include "download/ServiceSegments.h"

#include "core/tables/QueueStatus.h"
#include "search/SegmentListAnswer.h"

#include <charconv>
#include <stop_token>
#include <utility>

namespace tarvik {
namespace {

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view ReasonPhrase(int status) {
    static constexpr std::pair<int, std::string_view> kPhrases[] = {
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status)
            return phrase;
    return {};
}

} // namespace

std::string SegmentListFailureReason(std::string_view requestError) {
    // The service client words its failures for people; the Status field has room for a few words.
    constexpr std::string_view kAnswered = "The index service answered ";
    if (auto at = requestError.find(kAnswered); at != std::string_view::npos) {
        auto digits = requestError.substr(at + kAnswered.size());
        int status = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
        if (error == std::errc() && end != digits.data()) {
            auto phrase = ReasonPhrase(status);
            return phrase.empty() ? "HTTP " + std::to_string(status)
                                  : std::to_string(status) + " " + std::string(phrase);
        }
    }
    if (Contains(requestError, "cannot be reached"))
        return Contains(requestError, "timed out") || Contains(requestError, "Timeout") ? "timed out"
                                                                                        : "no connection";
    if (Contains(requestError, "larger than"))
        return "answer too large";
    if (Contains(requestError, "index service address"))
        return "bad service address";
    return "request failed";
}

TSegmentList FetchServiceSegments(const DownloadContext& context, const std::string& subjectId,
                                  const std::function<bool()>& stopRequested,
                                  const std::function<void()>& keepAlive) {
    ServiceClient client(context.serviceUrl,
                         ServiceAccount{context.serviceUsername, context.servicePassword});
    std::string body;
    try {
        body = FetchSegmentList(client, subjectId);
    } catch (const std::exception& error) {
        throw SegmentListFailed(
            StatusWithReason(QueueState::SegmentListFailed, SegmentListFailureReason(error.what())),
            error.what());
    }
    keepAlive();
    // The answer is read record by record; a stop request ends the reading between records.
    std::stop_source stop;
    if (stopRequested())
        stop.request_stop();
    return ParseSegmentList(body, stop.get_token());
}

} // namespace tarvik

#include "download/ServiceSegments.h"

#include "core/tables/QueueStatus.h"
#include "search/SegmentListAnswer.h"
#include "search/ServiceClient.h"

#include <stop_token>
#include <utility>

namespace tarvik {

std::string SegmentListFailureReason(const std::exception& error) {
    // The service client words its failures for people; the Status field has room for a few words.
    if (const auto* request = dynamic_cast<const ServiceRequestError*>(&error))
        return ShortFailureReason(*request);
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
            StatusWithReason(QueueState::SegmentListFailed, SegmentListFailureReason(error)), error.what());
    }
    keepAlive();
    // The answer is read record by record; a stop request ends the reading between records.
    std::stop_source stop;
    if (stopRequested())
        stop.request_stop();
    return ParseSegmentList(body, stop.get_token());
}

} // namespace tarvik

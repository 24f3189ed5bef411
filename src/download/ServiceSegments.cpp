#include "download/ServiceSegments.h"

#include "search/SegmentListAnswer.h"

#include <stop_token>

namespace tarvik {

TSegmentList FetchServiceSegments(const DownloadContext& context, const std::string& subjectId,
                                  const std::function<bool()>& stopRequested,
                                  const std::function<void()>& keepAlive) {
    ServiceClient client(context.serviceUrl,
                         ServiceAccount{context.serviceUsername, context.servicePassword});
    std::string body;
    try {
        body = FetchSegmentList(client, subjectId);
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Segment List Failed: ") + error.what());
    }
    keepAlive();
    // The answer is read record by record; a stop request ends the reading between records.
    std::stop_source stop;
    if (stopRequested())
        stop.request_stop();
    return ParseSegmentList(body, stop.get_token());
}

} // namespace tarvik

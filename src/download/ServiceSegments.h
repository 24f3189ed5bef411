// The segment list of a search-queued entry, from the index service.
#pragma once

#include "core/tables/SegmentList.h"
#include "download/DownloadThread.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

// The service gave no segment list. StatusText() is the entry's Status, "Segment List Failed: "
// and the reason in a few words, short enough for the Status field; what() is the whole text.
class SegmentListFailed : public std::runtime_error {
public:
    SegmentListFailed(std::string statusText, const std::string& detail)
        : std::runtime_error(detail), statusText_(std::move(statusText)) {}
    const std::string& StatusText() const { return statusText_; }

private:
    std::string statusText_;
};

// The reason of a failed service request in a few words: the HTTP status with its phrase
// ("401 Unauthorized"), "no connection", "timed out", "answer too large", "bad service address".
std::string SegmentListFailureReason(const std::exception& error);

// Asks the service for the entry's segments, in fetch order. Throws SegmentListFailed when the
// request fails.
TSegmentList FetchServiceSegments(const DownloadContext& context, const std::string& subjectId,
                                  const std::function<bool()>& stopRequested,
                                  const std::function<void()>& keepAlive);

} // namespace tarvik

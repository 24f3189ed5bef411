// The segment list of a search-queued entry, from the index service.
#pragma once

#include "core/SegmentList.h"
#include "download/DownloadThread.h"

#include <functional>
#include <string>

namespace tarvik {

// Asks the service for the entry's segments, in fetch order. Throws std::runtime_error whose
// message is the Status text for the entry when the request fails.
TSegmentList FetchServiceSegments(const DownloadContext& context, const std::string& subjectId,
                                  const std::function<bool()>& stopRequested,
                                  const std::function<void()>& keepAlive);

} // namespace tarvik

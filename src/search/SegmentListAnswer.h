// The segment list of a posted file from the index service: the request (POST "sid=ID" CR LF to
// "/members/msgids.php") and the reading of its answer, a 45-byte header and one record per
// article in fetch order.
#pragma once

#include "core/settings/Settings.h"
#include "core/tables/SegmentList.h"
#include "search/ServiceClient.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace tarvik {

inline constexpr std::string_view kSegmentListPath = "/members/msgids.php";
inline constexpr std::size_t kSegmentListHeaderBytes = 45;

// "sid=" + the identifier + CR LF. The identifier is written in the URL form of the search words,
// which leaves digits (every identifier the service gives) unchanged and keeps any other text from
// adding fields to the form.
std::string SegmentListRequestBody(std::string_view subjectId);

// Sends the request and returns the answer's body as received; throws ServiceRequestError with a
// message that says why when the request fails.
std::string FetchSegmentList(const ServiceClient& client, std::string_view subjectId);
// The same with the service address and account of the settings.
std::string FetchSegmentList(const Settings& settings, std::string_view subjectId,
                             ServiceClientOptions options = {});

// Reads an answer: the header is read past; every complete record gives a segment with Number,
// Bytes (decimal text) and MessageID, in the order received; a record cut short by the end of the
// body is dropped. A stop request ends the reading between records.
TSegmentList ParseSegmentList(std::string_view body, std::stop_token stop = {});

} // namespace tarvik

// A posted file as the service indexes it: one file of an NZB, with its segments in fetch order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::indexd {

struct IndexedSegment {
    std::int32_t number = 0;
    std::int32_t bytes = 0;
    std::string messageId; // without angle brackets
};

struct PostedFile {
    std::string subject;
    std::string poster;
    std::int64_t posted = 0; // seconds since 1970-01-01 UTC
    std::string group;       // the first newsgroup the file was posted to
    std::vector<IndexedSegment> segments;

    std::int64_t totalBytes() const {
        std::int64_t sum = 0;
        for (const auto& segment : segments)
            sum += segment.bytes;
        return sum;
    }
};

} // namespace tarvik::indexd

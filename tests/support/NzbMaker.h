// NZB files for tests: the files of a post with their groups and segments, written as an NZB
// document. NntpTestServer::postFile describes what it posted in these terms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::test {

struct NzbSegmentSpec {
    std::int32_t number = 1;
    std::int32_t bytes = 0;
    std::string messageId; // without angle brackets
};

struct NzbFileSpec {
    std::string subject;
    std::string poster = "poster@example.com";
    std::int64_t date = 1700000000; // seconds since 1970
    std::vector<std::string> groups = {"alt.binaries.test"};
    std::vector<NzbSegmentSpec> segments;

    std::vector<std::string> messageIds() const;
};

// An NZB document holding the files, every text XML-escaped.
std::string MakeNzb(const std::vector<NzbFileSpec>& files);

} // namespace tarvik::test

// Reading a newsgroup's overview through a connected client: the group's article numbers
// (GROUP), the order of the overview fields (LIST OVERVIEW.FMT), and the overview lines of a range
// of articles (OVER, or XOVER on servers that do not know OVER), handed on one line at a time as
// they arrive, so that a range of any size needs no more memory than its longest line.
#pragma once

#include "nntp/NntpClient.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvik {

// What GROUP tells of a group. An empty group may have low above high.
struct GroupRange {
    std::int64_t count = 0;
    std::int64_t low = 0;
    std::int64_t high = 0;
};

// One article's overview. The texts point into the client's buffer and are valid only during the
// call that receives them; absent fields are empty.
struct OverviewLine {
    bool valid = false; // false: the line does not start with an article number
    std::int64_t number = 0;
    std::string_view subject;
    std::string_view from;
    std::string_view date;
    std::string_view messageId; // with its angle brackets, as sent
    std::int64_t bytes = -1;    // -1: missing or not a number
    std::string_view xref;      // without the "Xref: " prefix: "host group:number ..."
    std::size_t fieldCount = 0; // fields after the article number
};

// Parses one overview line (without its line end). `xrefField` is the position of Xref among the
// fields after the number (from 1), 0 when unknown: then an extra field that starts with "Xref:"
// is taken.
OverviewLine ParseOverviewLine(std::string_view line, std::size_t xrefField = 0);

class OverviewReader {
public:
    // The client must be connected; the reader uses it for as long as it lives.
    explicit OverviewReader(NntpClient& client) : client_(client) {}

    // "GROUP name": 211 gives the range; any other reply (411 for a group that does not exist)
    // fails with NntpReplyError, a 211 without numbers with NntpConnectionError.
    GroupRange selectGroup(std::string_view group);

    // "LIST OVERVIEW.FMT": finds where Xref stands. A server that does not answer 215 keeps the
    // standard order, and Xref is looked for by its prefix.
    void readFormat();

    using LineHandler = std::function<void(const OverviewLine&)>;
    // "OVER first-last" ("XOVER" once a server has answered OVER with 500). Every line of the
    // answer goes to `onLine` in the order sent; 423 (no articles in the range) gives none.
    // Returns the number of lines. Any other reply fails with NntpReplyError; a connection that
    // breaks in the middle fails with NntpConnectionError after the lines that had arrived.
    std::size_t fetch(std::int64_t first, std::int64_t last, const LineHandler& onLine);

    bool usesXover() const { return useXover_; }
    std::size_t xrefField() const { return xrefField_; }

private:
    NntpClient& client_;
    bool useXover_ = false;
    std::size_t xrefField_ = 0;
};

} // namespace tarvik

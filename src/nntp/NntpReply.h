// One status line of a news server: its three-digit code and the line as sent.
#pragma once

#include <string>

namespace tarvik {

struct NntpReply {
    int code = 0;
    std::string line; // without the line end, e.g. "411 no such group"

    // Parses a status line; false when it does not start with three digits.
    static bool Parse(std::string line, NntpReply& reply);
};

} // namespace tarvik

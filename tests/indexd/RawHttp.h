// Bytes sent to a loopback port exactly as given, and the answer read until the service closes
// the connection: for requests no well-behaved client would send.
#pragma once

#include <string>

namespace tarvik::test {

struct RawAnswer {
    int status = 0; // 0 when no status line came back
    std::string text;

    bool hasHeader(const std::string& line) const {
        return text.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

RawAnswer SendRaw(int port, const std::string& request);

} // namespace tarvik::test

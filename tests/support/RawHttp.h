// HTTP on the wire for tests: one message read from a socket as its head announces it, and a
// client that sends bytes exactly as given, for requests no well-behaved client would send.
// CannedHttpServer is the server side.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace tarvik::test {

// How a message without a Content-Length ends: a request has no body, an answer runs to the close.
enum class BodyWithoutLength { None, UntilClose };

// Reads one message from `fd`: the head up to the empty line, then the body its Content-Length
// announces. Returns what came when the peer closes, when nothing came for `silenceLimit`, or
// when `stop` is set.
std::string ReadHttpMessage(int fd, BodyWithoutLength ending, std::chrono::milliseconds silenceLimit,
                            const std::atomic<bool>* stop = nullptr);

struct RawAnswer {
    int status = 0; // 0 when no status line came back
    std::string text;

    bool hasHeader(const std::string& line) const {
        return text.find("\r\n" + line + "\r\n") != std::string::npos;
    }
};

// Sends `request` to `port` on loopback and reads the answer; throws std::runtime_error when
// nothing listens there.
RawAnswer SendRaw(int port, const std::string& request);

} // namespace tarvik::test

/*
 * Sends a request to a loopback port over a plain socket and reads back one answer. Each read
 * waits on poll, and reading stops once the head and the whole announced Content-Length body are
 * in, when the peer closes or fails, or when one wait passes 15 seconds. The status code is taken
 * from the status line afterwards.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

// An answer whose head has no Content-Length never counts as complete, so reading then goes on
// until the close or the timeout. The header name is matched case-sensitively, and 18 is the
// length of the CRLF plus "Content-Length: ".
bool answerComplete(const std::string& text) {
    auto headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    auto at = text.find("\r\nContent-Length: ");
    // A match past the blank line lies in the body, not the head, and is ignored.
    if (at == std::string::npos || at > headEnd)
        return false;
    return text.size() >= headEnd + 4 + std::stoul(text.substr(at + 18));
}

} // namespace

RawAnswer SendRaw(int port, const std::string& request) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (s >= 0)
            ::close(s);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    RawAnswer answer;
    // Read one answer: its head, then as many body bytes as it announces (or up to the close).
    while (!answerComplete(answer.text)) {
        pollfd fd{s, POLLIN, 0};
        // The 15 second limit applies to each wait, not to the whole answer.
        if (::poll(&fd, 1, 15000) <= 0)
            break;
        char buffer[8192];
        ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(s);
    // In "HTTP/1.1 200 OK" the three characters from offset 9 are the code; any other start leaves
    // status at 0.
    if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() > 12)
        answer.status = std::stoi(answer.text.substr(9, 3));
    return answer;
}

} // namespace tarvik::test

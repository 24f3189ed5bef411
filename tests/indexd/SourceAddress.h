// Requests to the service from another loopback address than 127.0.0.1: Linux routes all of 127/8
// to loopback, so a client socket bound to 127.0.0.N before it connects stands for a client of its
// own, as the service sees them.
#pragma once

#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {

inline RawAnswer SendRawFrom(const std::string& source, int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot connect from " + source + " to port " + std::to_string(port));
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    RawAnswer answer;
    answer.text = ReadHttpMessage(fd, BodyWithoutLength::UntilClose, std::chrono::seconds(60));
    ::close(fd);
    if (answer.text.rfind("HTTP/1.", 0) == 0 && answer.text.size() > 12)
        answer.status = std::stoi(answer.text.substr(9, 3));
    return answer;
}

} // namespace tarvik::test

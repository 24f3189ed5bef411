/*
 * Small wrappers over IPv4 stream sockets on 127.0.0.1. Binding to port 0 lets the kernel choose a
 * free port, which getsockname then reads back. The close-on-exec flags keep these sockets out of
 * the child processes that the tests spawn.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvik::test {
namespace {

sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // htons and htonl put the port and address in network byte order, which sockaddr_in expects.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

} // namespace

LoopbackListener ListenOnLoopback(int backlog) {
    LoopbackListener listener;
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd, backlog) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is saved before close, which may change it.
        int error = errno;
        if (listener.fd >= 0)
            ::close(listener.fd);
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(error));
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

int AcceptWithin(int listener, std::chrono::milliseconds wait) {
    pollfd entry{listener, POLLIN, 0};
    // A timeout and a poll error both give -1, so the caller goes back to its stop flag. With a 50
    // ms wait, the caller checks the flag about every 50 ms.
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int ConnectToLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    // A refused connect closes the socket and returns -1, which Listening() in LocalInn.cpp reads
    // as nothing being there.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The port is chosen by binding to port 0 and then released by close, so at this moment nothing
// listens on it.
int ClosedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace tarvik::test

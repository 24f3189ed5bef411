// Sockets on 127.0.0.1 for the servers and clients of the tests.
#pragma once

#include <chrono>

namespace tarvik::test {

struct LoopbackListener {
    int fd = -1;
    int port = 0;
};

// A listening socket on a free loopback port; throws std::runtime_error when there is none.
LoopbackListener ListenOnLoopback(int backlog);

// The next connection to `listener`, or -1 when none came within `wait` (so that a server's loop
// can look at its stop flag in between).
int AcceptWithin(int listener, std::chrono::milliseconds wait);

// A socket connected to `port` on loopback, or -1 when nothing listens there.
int ConnectToLoopback(int port);

// A loopback port that nothing listens on.
int ClosedLoopbackPort();

} // namespace tarvik::test

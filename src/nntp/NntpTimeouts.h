// How long the news server client waits for the network before it gives up.
#pragma once

#include <chrono>

namespace tarvik {

inline constexpr std::chrono::milliseconds kNntpConnectLimit{15'000};
inline constexpr std::chrono::milliseconds kNntpReadLimit{60'000};
inline constexpr std::chrono::milliseconds kNntpAbortCheckInterval{50};

struct NntpTimeouts {
    // Name resolution excepted: the TCP connection and the TLS handshake together.
    std::chrono::milliseconds connect = kNntpConnectLimit;
    // The longest silence of the server while the client waits for a reply or body data; the same
    // limit applies to a send that cannot make progress.
    std::chrono::milliseconds read = kNntpReadLimit;
    // How often a waiting call looks at the abort request.
    std::chrono::milliseconds abortCheck = kNntpAbortCheckInterval;
};

} // namespace tarvik

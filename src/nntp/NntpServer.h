// Where a news server is and how to log in to it, as one client needs it.
#pragma once

#include "core/settings/Settings.h"

#include <string>

namespace tarvik {

struct NntpServer {
    std::string host;
    int port = 119;
    std::string username; // empty: the client never authenticates
    std::string password;
    bool tls = false;   // TLS from the first byte
    std::string caFile; // extra trusted certificate authorities for TLS; empty: the system's only
};

// The client settings of a configured server: its host, port and TLS settings, and its user name
// and password only when its Auth setting is on.
inline NntpServer NntpServerFor(const ServerSettings& settings) {
    NntpServer server;
    server.host = settings.Hostname;
    server.port = settings.Port;
    if (settings.Auth) {
        server.username = settings.Username;
        server.password = settings.Password;
    }
    server.tls = settings.SSL;
    server.caFile = settings.CAFile;
    return server;
}

} // namespace tarvik

// The scan configuration of `serve --scan-every`: the news servers with their logins and the
// groups to scan on each. It holds passwords, so it must not be readable by anyone but its owner;
// that is why credentials live here and never on a command line.
#pragma once

#include "nntp/NntpServer.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::indexd {

class ScanConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ScanTarget {
    NntpServer server;
    std::vector<std::string> groups;
    int connections = 1; // read side by side
    // COMPRESS DEFLATE: yes or no as configured; unset: on connections without TLS.
    std::optional<bool> compress;
};

// Parses the text of a configuration: "[server]" sections of "key = value" lines (host, port,
// ssl, ca-file, user, password, groups, connections, compress), "#" comments. Throws ScanConfigError naming
// the line.
std::vector<ScanTarget> ParseScanConfig(std::string_view text);

// Reads the file; refuses one that holds a password and that its group or others may read or
// write, or that does not belong to the user running the service.
std::vector<ScanTarget> ReadScanConfig(const std::filesystem::path& path);

// "HOST", "HOST:PORT" or "[IPV6]:PORT"; `port` keeps its value when none is given. False for
// anything else.
bool ParseServerAddress(const std::string& text, std::string& host, int& port);

} // namespace tarvik::indexd

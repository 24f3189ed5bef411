#include "indexd/ScanConfig.h"

#include "indexd/NzbReader.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::indexd {
namespace {

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool ParsePort(std::string_view text, int& port) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 1 ||
        value > 65535)
        return false;
    port = value;
    return true;
}

bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

bool ParseServerAddress(const std::string& text, std::string& host, int& port) {
    if (text.empty())
        return false;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        host = text.substr(1, close - 1);
        if (close + 1 == text.size())
            return true;
        return text[close + 1] == ':' && ParsePort(std::string_view(text).substr(close + 2), port);
    }
    auto colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
    } else {
        if (colon == 0 || text.find(':', colon + 1) != std::string::npos)
            return false;
        host = text.substr(0, colon);
        if (!ParsePort(std::string_view(text).substr(colon + 1), port))
            return false;
    }
    return host.find_first_of(" \t\r\n") == std::string::npos;
}

std::vector<ScanTarget> ParseScanConfig(std::string_view text) {
    std::vector<ScanTarget> targets;
    std::vector<bool> portGiven;
    std::size_t lineNumber = 0;
    auto fail = [&](const std::string& why) -> void {
        throw ScanConfigError("line " + std::to_string(lineNumber) + ": " + why);
    };
    while (!text.empty()) {
        ++lineNumber;
        auto end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line == "[server]") {
            targets.emplace_back();
            portGiven.push_back(false);
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string_view::npos)
            fail("expected \"[server]\" or \"key = value\"");
        if (targets.empty())
            fail("a \"[server]\" line must come first");
        std::string key(Trim(line.substr(0, equals)));
        std::string value(Trim(line.substr(equals + 1)));
        auto& server = targets.back().server;
        if (key == "host") {
            int port = server.port;
            if (!ParseServerAddress(value, server.host, port))
                fail("host needs HOST or HOST:PORT");
            if (port != server.port) {
                server.port = port;
                portGiven.back() = true;
            }
        } else if (key == "port") {
            if (!ParsePort(value, server.port))
                fail("port needs a number from 1 to 65535");
            portGiven.back() = true;
        } else if (key == "ssl") {
            if (value != "yes" && value != "no")
                fail("ssl is yes or no");
            server.tls = value == "yes";
        } else if (key == "compress") {
            if (value != "yes" && value != "no")
                fail("compress is yes or no");
            targets.back().compress = value == "yes";
        } else if (key == "ca-file") {
            server.caFile = value;
        } else if (key == "user") {
            if (HasLineBreakOrNul(value))
                fail("user holds a control character");
            server.username = value;
        } else if (key == "password") {
            server.password = value;
        } else if (key == "connections") {
            int count = 0;
            if (!ParsePort(value, count) || count > 8)
                fail("connections needs a number from 1 to 8");
            targets.back().connections = count;
        } else if (key == "groups") {
            std::istringstream words(value);
            std::string group;
            while (words >> group) {
                if (!IsValidGroupName(group))
                    fail("\"" + group + "\" is not a newsgroup name");
                targets.back().groups.push_back(group);
            }
        } else {
            fail("unknown key \"" + key + "\"");
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto& target = targets[i];
        if (target.server.host.empty())
            throw ScanConfigError("server " + std::to_string(i + 1) + " has no host");
        if (target.groups.empty())
            throw ScanConfigError("server " + std::to_string(i + 1) + " (" + target.server.host +
                                  ") has no groups");
        if (!target.server.password.empty() && target.server.username.empty())
            throw ScanConfigError("server " + std::to_string(i + 1) + " has a password but no user");
        if (target.server.tls && !portGiven[i])
            target.server.port = 563;
    }
    if (targets.empty())
        throw ScanConfigError("no [server] section");
    return targets;
}

std::vector<ScanTarget> ReadScanConfig(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScanConfigError("cannot read \"" + path.string() + "\"");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ScanTarget> targets;
    try {
        targets = ParseScanConfig(text.str());
    } catch (const ScanConfigError& error) {
        throw ScanConfigError(path.string() + ": " + error.what());
    }
    bool holdsPassword = false;
    for (const auto& target : targets)
        holdsPassword = holdsPassword || !target.server.password.empty();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw ScanConfigError("cannot read \"" + path.string() + "\"");
    if (holdsPassword && ((status.st_mode & 077) != 0 || status.st_uid != ::geteuid()))
        throw ScanConfigError(path.string() +
                              " holds passwords: it must belong to this user and be readable by it "
                              "alone (chmod 600)");
    return targets;
}

} // namespace tarvik::indexd

// The login check: one request to the index service that tells whether it accepts an account.
// No login state is kept; every call asks the service again. Also the test of how many connections
// a news server accepts.
#pragma once

#include "core/interfaces/LoginCheck.h"
#include "core/settings/Settings.h"
#include "nntp/NntpTimeouts.h"
#include "search/NewznabClient.h"
#include "search/ServiceClient.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tarvik {

// The most connections one test opens, as many as a server may be given.
inline constexpr int kMostTestConnections = 8;

struct ConnectionTestResult {
    int Successful = 0; // connections opened before the first that failed
    // Set when an opening failed: the server's last reply on it, or, when the server gave none
    // (refused, unreachable, TLS handshake refused), why the connection could not be made.
    std::optional<std::string> FailureReply;
};

class TAuthenticate final : public LoginCheck {
public:
    // `settingsFile` is read afresh by every call, so that a changed account counts at once.
    explicit TAuthenticate(std::filesystem::path settingsFile, ServiceClientOptions options = {});

    // The stored account at the stored service address.
    bool CheckLogin() override;
    // The same, with a refusal (401, 403, a redirect to a login page) told apart from a service
    // that could not be reached, did not answer in time or failed itself.
    LoginAnswer AskService() override;

    // The given account at the stored service address. True only for a 2xx answer; false for
    // any other status, a redirect, or a failed connection. Never throws, shows nothing.
    bool TestLogin(const std::string& userName, const std::string& password);

    // The given account at the given service address (the settings dialog's test of typed values).
    bool TestLoginAt(const std::string& serviceUrl, const std::string& userName, const std::string& password);
    LoginAnswer AskServiceAt(const std::string& serviceUrl, const std::string& userName,
                             const std::string& password);

    // A newznab indexer's capabilities asked with its key: a refused key is Refused, a limit or a
    // failing indexer Unavailable with what the indexer said.
    LoginAnswer AskIndexer(const NewznabIndexer& indexer);

    // Opens up to `count` connections (at most kMostTestConnections) to the server one after
    // another, with reader mode and, when `server.Auth` is set, a login (also when the server does
    // not ask for it yet, so that a wrong password shows); stops at the first that fails; then
    // closes every open one with "Quit". An empty host name opens nothing. Blocks for the whole
    // test; run it off the UI thread.
    static ConnectionTestResult TestConnections(const ServerSettings& server, int count,
                                                NntpTimeouts timeouts = {});

private:
    std::filesystem::path settingsFile_;
    ServiceClientOptions options_;
};

} // namespace tarvik

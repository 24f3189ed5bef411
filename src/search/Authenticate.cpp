#include "search/Authenticate.h"

#include "core/settings/Settings.h"
#include "nntp/NntpClient.h"
#include "nntp/NntpErrors.h"
#include "search/NewznabClient.h"
#include "search/SearchRequest.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarvik {

TAuthenticate::TAuthenticate(std::filesystem::path settingsFile, ServiceClientOptions options)
    : settingsFile_(std::move(settingsFile)), options_(std::move(options)) {}

bool TAuthenticate::CheckLogin() {
    return AskService().accepted();
}

LoginAnswer TAuthenticate::AskService() {
    try {
        SettingsStore store(settingsFile_);
        const auto& settings = store.settings();
        if (UsesNewznab(settings))
            return AskIndexer(NewznabIndexer{settings.ServiceURL, settings.ApiKey});
        return AskServiceAt(settings.ServiceURL, settings.Username, settings.Password);
    } catch (...) {
        return {};
    }
}

bool TAuthenticate::TestLogin(const std::string& userName, const std::string& password) {
    try {
        SettingsStore store(settingsFile_);
        return TestLoginAt(store.settings().ServiceURL, userName, password);
    } catch (...) {
        return false;
    }
}

bool TAuthenticate::TestLoginAt(const std::string& serviceUrl, const std::string& userName,
                                const std::string& password) {
    return AskServiceAt(serviceUrl, userName, password).accepted();
}

LoginAnswer TAuthenticate::AskServiceAt(const std::string& serviceUrl, const std::string& userName,
                                        const std::string& password) {
    using Verdict = LoginAnswer::Verdict;
    try {
        ServiceClient client(serviceUrl, ServiceAccount{userName, password}, options_);
        client.Get(kAccountCheckPath); // the body is not needed
        return {Verdict::Accepted, {}};
    } catch (const ServiceRequestError& error) {
        const bool refused =
            error.failure() == ServiceFailure::Redirect ||
            (error.failure() == ServiceFailure::Status && (error.status() == 401 || error.status() == 403));
        if (refused)
            return {Verdict::Refused, {}};
        return {Verdict::Unavailable, ShortFailureReason(error)};
    } catch (...) {
        return {Verdict::Unavailable, "request failed"};
    }
}

LoginAnswer TAuthenticate::AskIndexer(const NewznabIndexer& indexer) {
    using Verdict = LoginAnswer::Verdict;
    try {
        AskNewznab(indexer, NewznabCapsPath(indexer.ApiKey), options_);
        return {Verdict::Accepted, {}};
    } catch (const NewznabRequestError& error) {
        // Only a refused key is a refused login; a limit or a failing indexer says what it is.
        if (IsNewznabKeyRefusal(error.error().Code))
            return {Verdict::Refused, {}};
        return {Verdict::Unavailable, error.what()};
    } catch (const ServiceRequestError& error) {
        if (error.failure() == ServiceFailure::Status && (error.status() == 401 || error.status() == 403))
            return {Verdict::Refused, {}};
        return {Verdict::Unavailable, ShortFailureReason(error)};
    } catch (const std::exception& error) {
        return {Verdict::Unavailable, error.what()};
    }
}

namespace {

constexpr int kAuthenticationRequired = 480;
constexpr int kAuthenticationRequiredOld = 450;
constexpr int kPasswordRequired = 381;
constexpr int kAuthenticationAccepted = 281;

void LogIn(NntpClient& client, const ServerSettings& server) {
    NntpReply reply = client.sendCommand("AUTHINFO USER " + server.Username);
    if (reply.code == kPasswordRequired)
        reply = client.sendCommand("AUTHINFO PASS " + server.Password);
    if (reply.code != kAuthenticationAccepted)
        throw NntpReplyError(reply.code, client.lastReplyText());
}

// Opens the connection with reader mode and, when the server needs a login, logs in. Many servers
// ask for the login only at the first group or article, so a test that waited for them to ask would
// count connections with a wrong password as good ones: with authentication on, the test logs in
// whether or not reader mode asked for it, and reader mode follows a login it asked for.
void OpenForTest(NntpClient& client, const ServerSettings& server) {
    client.connect();
    if (!server.Auth)
        return;
    const auto& readerMode = client.lastReply();
    const bool asked = readerMode && (readerMode->code == kAuthenticationRequired ||
                                      readerMode->code == kAuthenticationRequiredOld);
    LogIn(client, server);
    if (asked)
        client.sendCommand("MODE READER");
}

} // namespace

ConnectionTestResult TAuthenticate::TestConnections(const ServerSettings& server, int count,
                                                    NntpTimeouts timeouts) {
    ConnectionTestResult result;
    if (server.Hostname.empty())
        return result;
    count = std::clamp(count, 0, kMostTestConnections);
    // The test logs in itself (OpenForTest), so the clients do not.
    NntpServer where = NntpServerFor(server);
    where.username.clear();
    where.password.clear();
    std::vector<std::unique_ptr<NntpClient>> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(std::make_unique<NntpClient>(where, timeouts));
    for (auto& client : clients) {
        try {
            OpenForTest(*client, server);
        } catch (const NntpError& error) {
            std::string reply = client->lastReplyText();
            result.FailureReply = reply.empty() ? std::string(error.what()) : reply;
            break;
        }
        // A breath between openings, so that they reach the server one after another.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++result.Successful;
    }
    for (auto& client : clients)
        client->quit();
    return result;
}

} // namespace tarvik

// The login check: one request to the index service that tells whether it accepts an account.
// No login state is kept; every call asks the service again.
#pragma once

#include "core/LoginCheck.h"
#include "search/ServiceClient.h"

#include <filesystem>
#include <string>

namespace tarvik {

class TAuthenticate final : public LoginCheck {
public:
    // `settingsFile` is read afresh by every call, so that a changed account counts at once.
    explicit TAuthenticate(std::filesystem::path settingsFile, ServiceClientOptions options = {});

    // The stored account at the stored service address.
    bool CheckLogin() override;

    // The given account at the stored service address. True only for a 2xx answer; false for
    // any other status, a redirect, or a failed connection. Never throws, shows nothing.
    bool TestLogin(const std::string& userName, const std::string& password);

    // The given account at the given service address (the settings dialog's test of typed values).
    bool TestLoginAt(const std::string& serviceUrl, const std::string& userName, const std::string& password);

private:
    std::filesystem::path settingsFile_;
    ServiceClientOptions options_;
};

} // namespace tarvik

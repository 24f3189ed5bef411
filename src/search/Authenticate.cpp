#include "search/Authenticate.h"

#include "core/Settings.h"
#include "search/SearchRequest.h"

namespace tarvik {

TAuthenticate::TAuthenticate(std::filesystem::path settingsFile, ServiceClientOptions options)
    : settingsFile_(std::move(settingsFile)), options_(std::move(options)) {}

bool TAuthenticate::CheckLogin() {
    try {
        SettingsStore store(settingsFile_);
        const auto& settings = store.settings();
        return TestLoginAt(settings.ServiceURL, settings.Username, settings.Password);
    } catch (...) {
        return false;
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
    try {
        ServiceClient client(serviceUrl, ServiceAccount{userName, password}, options_);
        client.Get(kAccountCheckPath); // the body is not needed
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace tarvik

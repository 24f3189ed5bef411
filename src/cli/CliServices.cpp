#include "cli/CliServices.h"

#include "search/Authenticate.h"

namespace tarvik::cli {

std::unique_ptr<LoginCheck> MakeLoginCheck(const Profile& profile) {
    return std::make_unique<TAuthenticate>(profile.settingsFile());
}

} // namespace tarvik::cli

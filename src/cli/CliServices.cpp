#include "cli/CliServices.h"

#include "core/util/FileIo.h"
#include "search/Authenticate.h"

namespace tarvik::cli {

std::unique_ptr<LoginCheck> MakeLoginCheck(const Profile& profile) {
    return std::make_unique<TAuthenticate>(profile.settingsFile());
}

ProfileClaim ClaimProfile(const Profile& profile) {
    ProfileClaim claim;
    try {
        claim.address = OpenRequestAddressOf(profile);
        claim.lock = WindowLock::TryAcquire(claim.address->lock);
    } catch (const FileError&) {
        // Without a private folder no window can listen either; the command goes on alone.
        claim.address.reset();
    }
    return claim;
}

} // namespace tarvik::cli

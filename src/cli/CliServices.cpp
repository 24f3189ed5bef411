#include "cli/CliServices.h"

#include "core/settings/Settings.h"
#include "postprocess/ArchiveUnpacker.h"

#include "core/util/FileIo.h"
#include "search/Authenticate.h"

namespace tarvik::cli {

std::unique_ptr<LoginCheck> MakeLoginCheck(const Profile& profile) {
    return std::make_unique<TAuthenticate>(profile.settingsFile());
}

ProfileClaim ClaimProfile(const Profile& profile) {
    ProfileClaim claim;
    claim.address = OpenRequestAddressOf(profile);
    try {
        claim.lock = WindowLock::TryAcquire(claim.address.lock);
        claim.heldElsewhere = !claim.lock;
    } catch (const FileError&) {
        // A profile folder without room for the lock has none for the queue either; the command
        // goes on alone and reports what fails there.
    }
    return claim;
}

postprocess::UnpackHook MakeUnpackHook(const std::filesystem::path& settingsFile) {
    return postprocess::MakeArchiveUnpacker(
        [settingsFile] { return SettingsStore(settingsFile).settings().DeleteAfterUnpack; });
}

void SetUpDirectUnpack(postprocess::PostProcessorConfig& config, const std::filesystem::path& settingsFile) {
    if (!SettingsStore(settingsFile).settings().DirectUnpack)
        return;
    config.directUnpack = postprocess::MakeDirectUnpacker();
    config.unpackCleanup = postprocess::MakeUnpackCleanup(
        [settingsFile] { return SettingsStore(settingsFile).settings().DeleteAfterUnpack; });
}

} // namespace tarvik::cli

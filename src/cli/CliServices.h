// The index service and the profile's window as the commands of tarvik-cli reach them.
#pragma once

#include "core/interfaces/LoginCheck.h"
#include "core/settings/Profile.h"
#include "desktop/OpenRequestChannel.h"
#include "postprocess/PostProcessor.h"
#include "postprocess/UnpackHook.h"

#include <memory>
#include <optional>

namespace tarvik::cli {

// The login check with the account and service address of the profile's settings file.
std::unique_ptr<LoginCheck> MakeLoginCheck(const Profile& profile);

// Who has the profile's download queue: this command (it holds the window lock, so no window opens
// on the profile meanwhile), or a window, whose socket then takes the command's files instead.
struct ProfileClaim {
    std::optional<WindowLock> lock;
    OpenRequestAddress address;
    bool heldElsewhere = false;
    bool windowOpen() const { return heldElsewhere; }
};
ProfileClaim ClaimProfile(const Profile& profile);

// The archive unpacker that `get` and `download` hand finished releases to; the settings file's
// DeleteAfterUnpack is read when a release is unpacked.
postprocess::UnpackHook MakeUnpackHook(const std::filesystem::path& settingsFile);
// Unpacking while the volumes download, when the settings file's DirectUnpack is on.
void SetUpDirectUnpack(postprocess::PostProcessorConfig& config, const std::filesystem::path& settingsFile);

} // namespace tarvik::cli

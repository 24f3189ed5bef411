// The index service as the commands of tarvik-cli reach it.
#pragma once

#include "core/LoginCheck.h"
#include "core/Profile.h"

#include <memory>

namespace tarvik::cli {

// The login check with the account and service address of the profile's settings file.
std::unique_ptr<LoginCheck> MakeLoginCheck(const Profile& profile);

} // namespace tarvik::cli

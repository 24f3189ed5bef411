// The guard in front of every command that needs the index service.
#pragma once

#include <string>

namespace tarvik {

class LoginCheck {
public:
    virtual ~LoginCheck() = default;
    // Asks the service whether the stored account is accepted; false on any failure.
    virtual bool CheckLogin() = 0;
};

// What a guarded command shows when the check fails.
inline const std::string NotAuthenticatedMessage =
    "Not Authenticated! Please add username:password to File->Settings!";

} // namespace tarvik

// The guard in front of every command that needs the index service.
#pragma once

#include <string>

namespace tarvik {

// What the service said to the stored account.
struct LoginAnswer {
    enum class Verdict {
        Accepted,
        Refused,     // the service refused the account (or sent it to a login page)
        Unavailable, // the service could not be asked: unreachable, silent, or failing itself
    };
    Verdict verdict = Verdict::Refused;
    std::string reason; // for Unavailable, in a few words ("timed out", "no connection", ...)

    bool accepted() const { return verdict == Verdict::Accepted; }
};

class LoginCheck {
public:
    virtual ~LoginCheck() = default;
    // Asks the service whether the stored account is accepted; false on any failure.
    virtual bool CheckLogin() = 0;
    // The same request, telling a refused account apart from a service that could not be asked.
    // A check that cannot tell them apart calls every failure a refusal.
    virtual LoginAnswer AskService() {
        return {CheckLogin() ? LoginAnswer::Verdict::Accepted : LoginAnswer::Verdict::Refused, {}};
    }
};

// What a guarded command shows when the service refused the account.
inline const std::string NotAuthenticatedMessage =
    "Not Authenticated! Please add username:password to File->Settings!";

// What a guarded command shows in its status line when the service could not be asked.
inline std::string ServiceUnavailableText(const std::string& reason) {
    return "Index Service Unavailable: " + reason;
}

} // namespace tarvik

// What one news server said to the login, shared by every connection to it. Providers lock an
// account after a few failed logins, so once the server has refused the user name or password
// (481, 482) no connection asks it again with the same ones: each fails with that refusal instead.
// Until a login has been accepted, the connections log in one at a time, so that a wrong password
// is sent once and not once per connection.
#pragma once

#include "nntp/NntpReply.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvik {

class NntpLoginGate {
public:
    // `onRefused` runs once, on the thread of the connection that was refused, with the refusal.
    explicit NntpLoginGate(std::function<void(const NntpReply&)> onRefused = {})
        : onRefused_(std::move(onRefused)) {}

    // Whether the reply to AUTHINFO USER or PASS refuses the account.
    static bool IsRefusal(int code) { return code == 481 || code == 482; }

    // One connection's login. While no login has been accepted the turn is exclusive; the
    // connection must end it with Accepted, Refused or neither (any other failure).
    class Turn {
    public:
        Turn(Turn&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)), refusal_(std::move(other.refusal_)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        // The refusal that came before this turn: the connection must not log in.
        const std::optional<NntpReply>& refusal() const { return refusal_; }
        void Accepted();
        void Refused(const NntpReply& reply);

    private:
        friend class NntpLoginGate;
        Turn(NntpLoginGate* gate, std::optional<NntpReply> refusal)
            : gate_(gate), refusal_(std::move(refusal)) {}
        NntpLoginGate* gate_; // null: a login was accepted before, nothing to hand back
        std::optional<NntpReply> refusal_;
    };

    // Waits for the turn; `abortRequested` is looked at every `abortCheck` and ends the wait by
    // throwing NntpAborted.
    Turn Take(const std::atomic<bool>& abortRequested, std::chrono::milliseconds abortCheck);

    std::optional<NntpReply> refusal() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
    std::atomic<bool> accepted_{false};
    std::optional<NntpReply> refusal_;
    std::function<void(const NntpReply&)> onRefused_;
};

} // namespace tarvik

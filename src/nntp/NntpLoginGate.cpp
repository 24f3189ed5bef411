/*
 * Gives each connection a login Turn and decides what it may do. Take returns one of three kinds:
 * a pass when a login was already accepted, a refusal to report, or sole ownership of busy_. The
 * Turn's destructor clears busy_ and wakes waiters. Accepted sets an atomic flag that later Take
 * calls read without the mutex. Refused stores the reply under the mutex, then runs the callback.
 */
#include "nntp/NntpLoginGate.h"

#include "nntp/NntpErrors.h"

namespace tarvik {

NntpLoginGate::Turn NntpLoginGate::Take(const std::atomic<bool>& abortRequested,
                                        std::chrono::milliseconds abortCheck) {
    // A password the server took once is good for every connection: they log in side by side.
    if (accepted_.load())
        return Turn(nullptr, std::nullopt);
    std::unique_lock lock(mutex_);
    // Each wake rechecks refusal_ and accepted_ as well, so a turn that ended refused or accepted
    // releases every waiter at once.
    while (busy_ && !refusal_ && !accepted_.load()) {
        if (abortRequested.load())
            throw NntpAborted();
        free_.wait_for(lock, abortCheck);
    }
    if (refusal_)
        return Turn(nullptr, refusal_);
    if (accepted_.load())
        return Turn(nullptr, std::nullopt);
    busy_ = true;
    return Turn(this, std::nullopt);
}

std::optional<NntpReply> NntpLoginGate::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

NntpLoginGate::Turn::~Turn() {
    if (gate_ == nullptr)
        return;
    {
        std::lock_guard lock(gate_->mutex_);
        gate_->busy_ = false;
    }
    gate_->free_.notify_all();
}

void NntpLoginGate::Turn::Accepted() {
    if (gate_ != nullptr)
        gate_->accepted_ = true;
}

void NntpLoginGate::Turn::Refused(const NntpReply& reply) {
    if (gate_ == nullptr)
        return;
    {
        std::lock_guard lock(gate_->mutex_);
        gate_->refusal_ = reply;
    }
    if (gate_->onRefused_)
        gate_->onRefused_(reply);
}

} // namespace tarvik

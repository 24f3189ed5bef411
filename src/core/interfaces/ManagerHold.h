// Holding the download manager while rows are added to the queue: it then starts no entry and
// handles no request, while running workers go on.
#pragma once

#include <memory>
#include <utility>

namespace tarvik {

class ManagerHold {
public:
    virtual ~ManagerHold() = default;
    virtual void Hold() = 0;
    virtual void Release() = 0;
    virtual bool IsHeld() const = 0;
};

// Holds for a scope; a null manager (none running) is fine. The manager is shared: a message box
// inside the scope runs the event loop, where the manager's end notice lets the window forget it.
class ScopedManagerHold {
public:
    explicit ScopedManagerHold(std::shared_ptr<ManagerHold> manager) : manager_(std::move(manager)) {
        if (manager_)
            manager_->Hold();
    }
    ~ScopedManagerHold() {
        if (manager_)
            manager_->Release();
    }
    ScopedManagerHold(const ScopedManagerHold&) = delete;
    ScopedManagerHold& operator=(const ScopedManagerHold&) = delete;

private:
    std::shared_ptr<ManagerHold> manager_;
};

} // namespace tarvik

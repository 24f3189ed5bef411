// Holding the download manager while rows are added to the queue: it then starts no entry and
// handles no request, while running workers go on.
#pragma once

namespace tarvik {

class ManagerHold {
public:
    virtual ~ManagerHold() = default;
    virtual void Hold() = 0;
    virtual void Release() = 0;
    virtual bool IsHeld() const = 0;
};

// Holds for a scope; a null manager (none running) is fine.
class ScopedManagerHold {
public:
    explicit ScopedManagerHold(ManagerHold* manager) : manager_(manager) {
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
    ManagerHold* manager_;
};

} // namespace tarvik

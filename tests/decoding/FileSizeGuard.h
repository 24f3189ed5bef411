// Keeps a decoder that pads or writes without bound from filling the disk during a test: while the
// guard lives, a write beyond the limit fails (EFBIG) instead of going on. Programs started
// meanwhile inherit the limit.
#pragma once

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

namespace tarvik::test {

class FileSizeGuard {
public:
    explicit FileSizeGuard(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered{std::min(limit, saved_.rlim_cur), saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeGuard() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeGuard(const FileSizeGuard&) = delete;
    FileSizeGuard& operator=(const FileSizeGuard&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

} // namespace tarvik::test

#include "core/threads/ThreadCheck.h"

#include <cstdio>
#include <cstdlib>

namespace tarvik {

void WrongThread(const char* what) noexcept {
    std::fprintf(stderr, "Fault: %s on a thread that does not own the object\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace tarvik

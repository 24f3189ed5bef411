// Sizes as the program shows them.
#pragma once

#include <cstdint>

namespace tarvik {

// Bytes to kilobytes: nearest integer, a half going to the even neighbour, and at least 1.
constexpr std::int64_t KilobytesFromBytes(std::int64_t bytes) {
    if (bytes <= 0)
        return 1;
    std::int64_t whole = bytes / 1024;
    std::int64_t rest = bytes % 1024;
    if (rest > 512 || (rest == 512 && whole % 2 == 1))
        ++whole;
    return whole < 1 ? 1 : whole;
}

} // namespace tarvik

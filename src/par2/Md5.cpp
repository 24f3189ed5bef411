/*
 * Renders a digest as 32 lowercase hex characters, high nibble of each byte first.
 */
#include "par2/Md5.h"

namespace tarvik::par2 {

std::string Md5Hex(const Md5Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

} // namespace tarvik::par2

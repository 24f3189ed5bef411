#include "decoding/UuLine.h"

#include <cstdint>

namespace tarvik {
namespace {

std::uint32_t SixBits(char c) {
    return (static_cast<unsigned char>(c) - 32u) & 63u;
}

} // namespace

bool DecodeUuLine(std::string_view line, std::string& out) {
    if (line.empty())
        return true;
    std::size_t count = SixBits(line[0]);
    std::string_view digits = line.substr(1);
    if (digits.size() < (count * 4 + 2) / 3)
        return false;
    std::size_t kept = 0;
    for (std::size_t group = 0; kept < count; group += 4) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k)
            bits = (bits << 6) | (group + k < digits.size() ? SixBits(digits[group + k]) : 0u);
        for (int shift = 16; shift >= 0 && kept < count; shift -= 8, ++kept)
            out.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return true;
}

} // namespace tarvik

// Arithmetic in GF(2^16) with the generator polynomial x^16 + x^12 + x^3 + x + 1 (0x1100B), the
// field recovery slices are computed in: a slice is a run of 16-bit little-endian words, and a
// recovery word is the sum of input words times field constants.
#pragma once

#include <cstdint>

namespace tarvik::par2 {

inline constexpr std::uint32_t kGf16Polynomial = 0x1100B;

std::uint16_t GfMultiply(std::uint16_t a, std::uint16_t b);
// a to the power n (n may be any non-negative number; 0^0 is 1).
std::uint16_t GfPower(std::uint16_t a, std::uint32_t n);
// The multiplicative inverse; a must not be 0.
std::uint16_t GfInverse(std::uint16_t a);

// The constant that input slice `index` (0-based, across the whole set) is multiplied by: 2 to the
// power of the index-th exponent that shares no factor with 65535.
std::uint16_t InputSliceConstant(std::uint32_t index);

// The product of `a` and x^shift, done by shifts: what the kernels build their tables from.
constexpr std::uint16_t GfTimesX(std::uint16_t a) {
    std::uint32_t v = static_cast<std::uint32_t>(a) << 1;
    if (v & 0x10000u)
        v ^= kGf16Polynomial;
    return static_cast<std::uint16_t>(v);
}

} // namespace tarvik::par2

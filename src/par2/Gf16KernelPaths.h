// The implementations behind GfMulAdd; each SIMD one hands the words its blocks cannot take to the
// portable one.
#pragma once

#include "par2/Gf16.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvik::par2::gf16_paths {

// factor * x^j for j = 0..15: every table the kernels use is a sum of these.
inline std::array<std::uint16_t, 16> PowersOfX(std::uint16_t factor) {
    std::array<std::uint16_t, 16> powers{};
    powers[0] = factor;
    for (std::size_t j = 1; j < 16; ++j)
        powers[j] = GfTimesX(powers[j - 1]);
    return powers;
}

void MulAddPortable(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor);
void MulAddAvx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor);
void MulAddAvx512Gfni(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor);

} // namespace tarvik::par2::gf16_paths

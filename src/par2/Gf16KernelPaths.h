// The implementations behind GfMulAdd; each SIMD one hands the words its blocks cannot take to the
// portable one.
#pragma once

#include "par2/Gf16.h"
#include "par2/Gf16Kernel.h"

#include <cstddef>
#include <cstdint>

namespace tarvik::par2::gf16_paths {

// The helpers below are compiled into files built for different instruction sets: each file gets
// its own copy (unnamed namespace, no templates), so that the linker can never hand the portable
// path a copy built for an instruction set the processor lacks.
namespace {

// factor * x^j for j = 0..15: every table the kernels use is a sum of these.
inline void PowersOfX(std::uint16_t factor, std::uint16_t (&powers)[16]) {
    std::uint32_t value = factor;
    for (int j = 0; j < 16; ++j) {
        powers[j] = static_cast<std::uint16_t>(value);
        value <<= 1;
        if (value & 0x10000u)
            value ^= kGf16Polynomial;
    }
}

// For each of a word's four nibbles, the 16 products of the factor with that nibble's values.
inline void NibbleTables(std::uint16_t factor, std::uint16_t (&tables)[4][16]) {
    std::uint16_t powers[16];
    PowersOfX(factor, powers);
    for (int k = 0; k < 4; ++k) {
        tables[k][0] = 0;
        for (unsigned n = 1; n < 16; ++n)
            tables[k][n] =
                static_cast<std::uint16_t>(tables[k][n & (n - 1)] ^ powers[4 * k + __builtin_ctz(n)]);
    }
}

// The words a block kernel leaves over, one at a time.
inline void MulAddWords(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        auto word = static_cast<std::uint16_t>(src[i] | src[i + 1] << 8);
        auto product = GfMultiply(word, factor);
        dst[i] ^= static_cast<std::uint8_t>(product);
        dst[i + 1] ^= static_cast<std::uint8_t>(product >> 8);
    }
}

} // namespace

void PreparePortable(std::uint16_t factor, GfPreparedFactor& prepared);
void MulAddPortable(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                    const GfPreparedFactor& prepared);
void PrepareAvx2(std::uint16_t factor, GfPreparedFactor& prepared);
void MulAddAvx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                const GfPreparedFactor& prepared);
void PrepareAvx512Gfni(std::uint16_t factor, GfPreparedFactor& prepared);
void MulAddAvx512Gfni(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                      const GfPreparedFactor& prepared);

} // namespace tarvik::par2::gf16_paths

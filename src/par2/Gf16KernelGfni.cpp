// Compiled with AVX-512BW and GFNI enabled; only called when the processor has both. A product by
// a constant is a 16x16 bit matrix over GF(2): four 8x8 blocks, each one GF2P8AFFINEQB over the
// vector of low or high word bytes.
#include "par2/Gf16KernelPaths.h"

#include <immintrin.h>

namespace tarvik::par2::gf16_paths {
namespace {

// The 8x8 block taking input bits inShift..inShift+7 to output bits outShift..outShift+7; the
// instruction wants the row for output bit i in byte 7 - i.
std::uint64_t Block(const std::array<std::uint16_t, 16>& powers, int inShift, int outShift) {
    std::uint64_t matrix = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t row = 0;
        for (int j = 0; j < 8; ++j)
            if (powers[static_cast<std::size_t>(inShift + j)] >> (outShift + i) & 1u)
                row |= 1u << j;
        matrix |= row << (8 * (7 - i));
    }
    return matrix;
}

} // namespace

void MulAddAvx512Gfni(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor) {
    if (factor == 0)
        return;
    auto powers = PowersOfX(factor);
    const __m512i lowFromLow = _mm512_set1_epi64(static_cast<long long>(Block(powers, 0, 0)));
    const __m512i lowFromHigh = _mm512_set1_epi64(static_cast<long long>(Block(powers, 8, 0)));
    const __m512i highFromLow = _mm512_set1_epi64(static_cast<long long>(Block(powers, 0, 8)));
    const __m512i highFromHigh = _mm512_set1_epi64(static_cast<long long>(Block(powers, 8, 8)));
    const __m512i split =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    std::size_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        __m512i a = _mm512_shuffle_epi8(_mm512_loadu_si512(src + i), split);
        __m512i b = _mm512_shuffle_epi8(_mm512_loadu_si512(src + i + 64), split);
        __m512i lo = _mm512_unpacklo_epi64(a, b);
        __m512i hi = _mm512_unpackhi_epi64(a, b);
        __m512i rl = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(lo, lowFromLow, 0),
                                      _mm512_gf2p8affine_epi64_epi8(hi, lowFromHigh, 0));
        __m512i rh = _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(lo, highFromLow, 0),
                                      _mm512_gf2p8affine_epi64_epi8(hi, highFromHigh, 0));
        _mm512_storeu_si512(dst + i,
                            _mm512_xor_si512(_mm512_loadu_si512(dst + i), _mm512_unpacklo_epi8(rl, rh)));
        _mm512_storeu_si512(dst + i + 64,
                            _mm512_xor_si512(_mm512_loadu_si512(dst + i + 64), _mm512_unpackhi_epi8(rl, rh)));
    }
    MulAddPortable(dst + i, src + i, bytes - i, factor);
}

} // namespace tarvik::par2::gf16_paths

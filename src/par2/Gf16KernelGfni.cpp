// Compiled with AVX-512BW and GFNI enabled; only called when the processor has both. A product by
// a constant is a 16x16 bit matrix over GF(2): four 8x8 blocks, each one GF2P8AFFINEQB over the
// vector of low or high word bytes.
#include "par2/Gf16KernelPaths.h"

#include <cstring>
#include <immintrin.h>

namespace tarvik::par2::gf16_paths {
namespace {

// The 8x8 bit matrix taking input bits inShift..inShift+7 to output bits outShift..outShift+7.
// Its columns are the factor's products with single bits; the instruction wants rows, the row for
// output bit i in byte 7 - i: a bit transpose and a byte swap.
std::uint64_t Block(const std::uint16_t (&powers)[16], int inShift, int outShift) {
    std::uint64_t columns = 0;
    for (int j = 0; j < 8; ++j)
        columns |= static_cast<std::uint64_t>(powers[inShift + j] >> outShift & 0xFF) << (8 * j);
    std::uint64_t t = (columns ^ (columns >> 7)) & 0x00AA00AA00AA00AAull;
    columns ^= t ^ (t << 7);
    t = (columns ^ (columns >> 14)) & 0x0000CCCC0000CCCCull;
    columns ^= t ^ (t << 14);
    t = (columns ^ (columns >> 28)) & 0x00000000F0F0F0F0ull;
    columns ^= t ^ (t << 28);
    return __builtin_bswap64(columns);
}

} // namespace

void PrepareAvx512Gfni(std::uint16_t factor, GfPreparedFactor& prepared) {
    std::uint16_t powers[16];
    PowersOfX(factor, powers);
    const std::uint64_t blocks[4] = {Block(powers, 0, 0), Block(powers, 8, 0), Block(powers, 0, 8),
                                     Block(powers, 8, 8)};
    std::memcpy(prepared.tables, blocks, sizeof blocks);
    prepared.factor = factor;
}

void MulAddAvx512Gfni(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                      const GfPreparedFactor& prepared) {
    if (prepared.factor == 0)
        return;
    std::uint64_t blocks[4];
    std::memcpy(blocks, prepared.tables, sizeof blocks);
    const __m512i lowFromLow = _mm512_set1_epi64(static_cast<long long>(blocks[0]));
    const __m512i lowFromHigh = _mm512_set1_epi64(static_cast<long long>(blocks[1]));
    const __m512i highFromLow = _mm512_set1_epi64(static_cast<long long>(blocks[2]));
    const __m512i highFromHigh = _mm512_set1_epi64(static_cast<long long>(blocks[3]));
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
    MulAddWords(dst + i, src + i, bytes - i, prepared.factor);
}

} // namespace tarvik::par2::gf16_paths

// Compiled with AVX2 enabled; only called when the processor has it. Each word's four nibbles
// index four 16-entry tables of the factor's products; the low and high product bytes come from
// separate tables, so the words are first split into a vector of low bytes and one of high bytes.
#include "par2/Gf16KernelPaths.h"

#include <immintrin.h>

namespace tarvik::par2::gf16_paths {

void PrepareAvx2(std::uint16_t factor, GfPreparedFactor& prepared) {
    std::uint16_t tables[4][16];
    NibbleTables(factor, tables);
    // Low product bytes of the four tables first, then the high ones.
    for (int k = 0; k < 4; ++k)
        for (int n = 0; n < 16; ++n) {
            prepared.tables[16 * k + n] = static_cast<std::uint8_t>(tables[k][n]);
            prepared.tables[64 + 16 * k + n] = static_cast<std::uint8_t>(tables[k][n] >> 8);
        }
    prepared.factor = factor;
}

void MulAddAvx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                const GfPreparedFactor& prepared) {
    if (prepared.factor == 0)
        return;
    __m256i tl[4];
    __m256i th[4];
    for (int k = 0; k < 4; ++k) {
        tl[k] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(prepared.tables + 16 * k)));
        th[k] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(prepared.tables + 64 + 16 * k)));
    }
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6,
                                           8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), split);
        __m256i b =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32)), split);
        __m256i lo = _mm256_unpacklo_epi64(a, b);
        __m256i hi = _mm256_unpackhi_epi64(a, b);
        __m256i n0 = _mm256_and_si256(lo, nibble);
        __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), nibble);
        __m256i n2 = _mm256_and_si256(hi, nibble);
        __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), nibble);
        __m256i rl = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_shuffle_epi8(tl[0], n0), _mm256_shuffle_epi8(tl[1], n1)),
            _mm256_xor_si256(_mm256_shuffle_epi8(tl[2], n2), _mm256_shuffle_epi8(tl[3], n3)));
        __m256i rh = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_shuffle_epi8(th[0], n0), _mm256_shuffle_epi8(th[1], n1)),
            _mm256_xor_si256(_mm256_shuffle_epi8(th[2], n2), _mm256_shuffle_epi8(th[3], n3)));
        auto* out = reinterpret_cast<__m256i*>(dst + i);
        _mm256_storeu_si256(out, _mm256_xor_si256(_mm256_loadu_si256(out), _mm256_unpacklo_epi8(rl, rh)));
        _mm256_storeu_si256(out + 1,
                            _mm256_xor_si256(_mm256_loadu_si256(out + 1), _mm256_unpackhi_epi8(rl, rh)));
    }
    MulAddWords(dst + i, src + i, bytes - i, prepared.factor);
}

} // namespace tarvik::par2::gf16_paths

// The block paths scan for "=", CR and LF many bytes at a time. A block without any of them is
// converted whole. A block with them drops CR, LF and "=" and takes 64 more off each byte that
// follows an "=". The rare blocks where an escape spans a line break or where an escaped "y" starts
// a keyword line go through the byte rule instead, so every path gives the same bytes.
#include "decoding/YEncKernelPaths.h"

#include <array>
#include <bit>
#include <cstring>
#include <immintrin.h>

namespace tarvik::yenc_paths {
namespace {

// Whether the block at i can be taken as a block: the byte rule needs the previous byte, which is
// there unless i is 0, and an escape pending from a line break before i is left to the byte rule.
inline bool NeedsByteStep(const std::uint8_t* in, std::size_t i, bool escapePending) {
    return i == 0 || (escapePending && in[i - 1] != '=');
}

// For each 8-bit mask of bytes to keep, the shuffle indices that move them to the front.
constexpr std::array<std::uint64_t, 256> MakePackTable() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        std::uint64_t indices = 0x8080808080808080ull;
        unsigned slot = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (mask & (1u << bit)) {
                indices &= ~(0xFFull << (8 * slot));
                indices |= static_cast<std::uint64_t>(bit) << (8 * slot);
                ++slot;
            }
        }
        table[mask] = indices;
    }
    return table;
}

alignas(64) constexpr std::array<std::uint64_t, 256> kPackTable = MakePackTable();

} // namespace

YEncDecodeStep DecodeSse2(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool& escapePending) {
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i offset = _mm_set1_epi8(42);
    std::size_t i = 0;
    std::size_t o = 0;
    while (i + 16 <= size) {
        if (escapePending) {
            auto step = DecodeRange(in, i, i + 1, out, o, escapePending);
            if (step.keyword)
                return step;
            o = step.written;
            ++i;
            continue;
        }
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, equals),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        // The plain run up to the first special byte is converted as a block either way.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_sub_epi8(v, offset));
        if (mask == 0) {
            i += 16;
            o += 16;
            continue;
        }
        auto plain = static_cast<std::size_t>(std::countr_zero(mask));
        i += plain;
        o += plain;
        if (in[i] == '=')
            escapePending = true;
        ++i;
    }
    return DecodeRange(in, i, size, out, o, escapePending);
}

__attribute__((target("avx2"))) YEncDecodeStep DecodeAvx2(const std::uint8_t* in, std::size_t size,
                                                          std::uint8_t* out, bool& escapePending) {
    const __m256i equals = _mm256_set1_epi8('=');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i letterY = _mm256_set1_epi8('y');
    const __m256i offset = _mm256_set1_epi8(42);
    const __m256i escapeOffset = _mm256_set1_epi8(64);
    const std::uint64_t upperHalf = 0x0808080808080808ull;
    std::size_t i = 0;
    std::size_t o = 0;
    while (i + 32 <= size) {
        if (NeedsByteStep(in, i, escapePending)) {
            auto step = DecodeRange(in, i, i + 1, out, o, escapePending);
            if (step.keyword)
                return step;
            o = step.written;
            ++i;
            continue;
        }
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 1));
        __m256i isEquals = _mm256_cmpeq_epi8(v, equals);
        __m256i isLineEnd = _mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, lf));
        __m256i escaped = _mm256_cmpeq_epi8(previous, equals);
        auto special = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(isEquals, isLineEnd)));
        auto escapedMask = static_cast<std::uint32_t>(_mm256_movemask_epi8(escaped));
        if ((special | escapedMask) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), _mm256_sub_epi8(v, offset));
            i += 32;
            o += 32;
            escapePending = false;
            continue;
        }
        auto lineEnds = static_cast<std::uint32_t>(_mm256_movemask_epi8(isLineEnd));
        auto letters = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, letterY)));
        if ((escapedMask & (lineEnds | letters)) != 0) {
            auto step = DecodeRange(in, i, i + 32, out, o, escapePending);
            if (step.keyword)
                return step;
            o = step.written;
            i += 32;
            continue;
        }
        __m256i values = _mm256_sub_epi8(_mm256_sub_epi8(v, offset), _mm256_and_si256(escaped, escapeOffset));
        std::uint32_t keep = ~special;
        unsigned k0 = keep & 0xFF;
        unsigned k1 = (keep >> 8) & 0xFF;
        unsigned k2 = (keep >> 16) & 0xFF;
        unsigned k3 = keep >> 24;
        __m256i shuffle = _mm256_setr_epi64x(
            static_cast<long long>(kPackTable[k0]), static_cast<long long>(kPackTable[k1] + upperHalf),
            static_cast<long long>(kPackTable[k2]), static_cast<long long>(kPackTable[k3] + upperHalf));
        __m256i packed = _mm256_shuffle_epi8(values, shuffle);
        __m128i low = _mm256_castsi256_si128(packed);
        __m128i high = _mm256_extracti128_si256(packed, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), low);
        o += static_cast<std::size_t>(std::popcount(k0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(low, low));
        o += static_cast<std::size_t>(std::popcount(k1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), high);
        o += static_cast<std::size_t>(std::popcount(k2));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(high, high));
        o += static_cast<std::size_t>(std::popcount(k3));
        i += 32;
        escapePending = in[i - 1] == '=';
    }
    return DecodeRange(in, i, size, out, o, escapePending);
}

// The escapes come from the mask of "=" shifted by one byte, with the pending escape carried in.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) YEncDecodeStep
DecodeAvx512(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool& escapePending) {
    const __m512i equals = _mm512_set1_epi8('=');
    const __m512i cr = _mm512_set1_epi8('\r');
    const __m512i lf = _mm512_set1_epi8('\n');
    const __m512i letterY = _mm512_set1_epi8('y');
    const __m512i offset = _mm512_set1_epi8(42);
    const __m512i escapeOffset = _mm512_set1_epi8(64);
    std::size_t i = 0;
    std::size_t o = 0;
    while (i + 64 <= size) {
        __m512i v = _mm512_loadu_si512(in + i);
        __mmask64 isEquals = _mm512_cmpeq_epi8_mask(v, equals);
        __mmask64 lineEnds = _mm512_cmpeq_epi8_mask(v, cr) | _mm512_cmpeq_epi8_mask(v, lf);
        __mmask64 special = isEquals | lineEnds;
        __mmask64 escaped = (isEquals << 1) | static_cast<__mmask64>(escapePending);
        __m512i values = _mm512_sub_epi8(v, offset);
        if ((special | escaped) == 0) {
            _mm512_storeu_si512(out + o, values);
            i += 64;
            o += 64;
            continue;
        }
        if ((escaped & (lineEnds | _mm512_cmpeq_epi8_mask(v, letterY))) != 0) {
            auto step = DecodeRange(in, i, i + 64, out, o, escapePending);
            if (step.keyword)
                return step;
            o = step.written;
            i += 64;
            continue;
        }
        values = _mm512_mask_sub_epi8(values, escaped, values, escapeOffset);
        __mmask64 keep = ~special;
        _mm512_storeu_si512(out + o, _mm512_maskz_compress_epi8(keep, values));
        o += static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(keep)));
        i += 64;
        escapePending = (isEquals >> 63) != 0;
    }
    return DecodeRange(in, i, size, out, o, escapePending);
}

bool Avx2Supported() {
    return __builtin_cpu_supports("avx2");
}

bool Avx512Supported() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
}

} // namespace tarvik::yenc_paths

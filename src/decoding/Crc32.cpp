#include "decoding/Crc32.h"

#include <array>
#include <cstring>
#include <immintrin.h>

namespace tarvik {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr SliceTables MakeTables() {
    SliceTables tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        tables[0][n] = c;
    }
    for (std::size_t t = 1; t < 8; ++t)
        for (std::uint32_t n = 0; n < 256; ++n)
            tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
    return tables;
}

constexpr SliceTables kTables = MakeTables();

// The functions below work on the inverted register, as the polynomial arithmetic wants it.
std::uint32_t TableBytes(std::uint32_t reg, const std::uint8_t* p, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        reg = (reg >> 8) ^ kTables[0][(reg ^ p[i]) & 0xFF];
    return reg;
}

std::uint32_t SliceBy8Bytes(std::uint32_t reg, const std::uint8_t* p, std::size_t size) {
    while (size >= 8) {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        low ^= reg;
        reg = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
              kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
              kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
        p += 8;
        size -= 8;
    }
    return TableBytes(reg, p, size);
}

__attribute__((target("sse2"))) inline __m128i load(const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the two halves of k, added to the next 128 bits.
__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The last steps of folding: four 128-bit lanes into one, the remaining 16-byte blocks into it, then
// down to 64 bits and a Barrett reduction to 32. The constants are powers of x modulo the
// polynomial, bit-reflected: x^(128+32) and x^(128-32) to fold by 128 bits, x^64 for the last 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t
FinishFolding(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const std::uint8_t* p, std::size_t size) {
    alignas(16) static const std::uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const std::uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const std::uint64_t poly[2] = {0x01db710641, 0x01f7011641};

    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    while (size >= 16) {
        x1 = fold(x1, k, load(p));
        p += 16;
        size -= 16;
    }

    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));

    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
    auto reg = static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
    return SliceBy8Bytes(reg, p, size);
}

// Folds four 128-bit lanes over the data, 64 bytes a step (x^(512+32) and x^(512-32)).
__attribute__((target("pclmul,sse4.1"))) std::uint32_t
CarryLessBytes(std::uint32_t reg, const std::uint8_t* p, std::size_t size) {
    if (size < 64)
        return SliceBy8Bytes(reg, p, size);
    alignas(16) static const std::uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    p += 64;
    size -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    while (size >= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
        p += 64;
        size -= 64;
    }
    return FinishFolding(x1, x2, x3, x4, p, size);
}

#define TARVIK_VPCLMUL_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1")))

// Sixteen lanes at once in four 512-bit registers, 256 bytes a step.
TARVIK_VPCLMUL_TARGET inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
    __m512i low = _mm512_clmulepi64_epi128(x, k, 0x00);
    __m512i high = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96); // three-way xor
}

TARVIK_VPCLMUL_TARGET std::uint32_t WideCarryLessBytes(std::uint32_t reg, const std::uint8_t* p,
                                                       std::size_t size) {
    if (size < 256)
        return CarryLessBytes(reg, p, size);
    // x^(2048+32), x^(2048-32) fold a lane over the three registers after it; x^(512+32),
    // x^(512-32) fold one register into the next.
    const __m512i by2048 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a,
                                            0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a);
    const __m512i by512 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4,
                                           0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4);

    __m512i z0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                  _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    __m512i z1 = _mm512_loadu_si512(p + 64);
    __m512i z2 = _mm512_loadu_si512(p + 128);
    __m512i z3 = _mm512_loadu_si512(p + 192);
    p += 256;
    size -= 256;
    while (size >= 256) {
        z0 = fold512(z0, by2048, _mm512_loadu_si512(p));
        z1 = fold512(z1, by2048, _mm512_loadu_si512(p + 64));
        z2 = fold512(z2, by2048, _mm512_loadu_si512(p + 128));
        z3 = fold512(z3, by2048, _mm512_loadu_si512(p + 192));
        p += 256;
        size -= 256;
    }
    z0 = fold512(z0, by512, z1);
    z0 = fold512(z0, by512, z2);
    z0 = fold512(z0, by512, z3);
    while (size >= 64) {
        z0 = fold512(z0, by512, _mm512_loadu_si512(p));
        p += 64;
        size -= 64;
    }
    return FinishFolding(
        _mm512_maskz_extracti32x4_epi32(0xF, z0, 0), _mm512_maskz_extracti32x4_epi32(0xF, z0, 1),
        _mm512_maskz_extracti32x4_epi32(0xF, z0, 2), _mm512_maskz_extracti32x4_epi32(0xF, z0, 3), p, size);
}

std::uint32_t Run(Crc32Method method, std::uint32_t reg, const std::uint8_t* p, std::size_t size) {
    switch (method) {
    case Crc32Method::Table:
        return TableBytes(reg, p, size);
    case Crc32Method::SliceBy8:
        return SliceBy8Bytes(reg, p, size);
    case Crc32Method::CarryLess:
        return CarryLessBytes(reg, p, size);
    case Crc32Method::WideCarryLess:
        return WideCarryLessBytes(reg, p, size);
    }
    return SliceBy8Bytes(reg, p, size);
}

// a times b modulo the polynomial, both bit-reflected (x^0 is the top bit).
constexpr std::uint32_t MultiplyModulo(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial for k = 0..63.
constexpr std::array<std::uint32_t, 64> MakeSquares() {
    std::array<std::uint32_t, 64> squares{};
    std::uint32_t power = 1u << 30; // x^1
    for (auto& square : squares) {
        square = power;
        power = MultiplyModulo(power, power);
    }
    return squares;
}

constexpr std::array<std::uint32_t, 64> kSquares = MakeSquares();

// x^(8 * bytes) modulo the polynomial: the shift that `bytes` more bytes apply to a register.
std::uint32_t ShiftForBytes(std::uint64_t bytes) {
    std::uint32_t power = 1u << 31; // x^0
    for (std::size_t k = 3; bytes != 0 && k < kSquares.size(); ++k, bytes >>= 1)
        if (bytes & 1)
            power = MultiplyModulo(kSquares[k], power);
    return power;
}

bool CarryLessSupported() {
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool WideCarryLessSupported() {
    return CarryLessSupported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
}

struct MethodList {
    std::array<Crc32Method, 4> methods{};
    std::size_t count = 0;
};

const MethodList& Supported() {
    static const MethodList list = [] {
        MethodList made;
        made.methods[made.count++] = Crc32Method::Table;
        made.methods[made.count++] = Crc32Method::SliceBy8;
        if (CarryLessSupported())
            made.methods[made.count++] = Crc32Method::CarryLess;
        if (WideCarryLessSupported())
            made.methods[made.count++] = Crc32Method::WideCarryLess;
        return made;
    }();
    return list;
}

} // namespace

bool Crc32MethodSupported(Crc32Method method) {
    switch (method) {
    case Crc32Method::Table:
    case Crc32Method::SliceBy8:
        return true;
    case Crc32Method::CarryLess:
        return CarryLessSupported();
    case Crc32Method::WideCarryLess:
        return WideCarryLessSupported();
    }
    return false;
}

Crc32Method FastestCrc32Method() {
    static const Crc32Method fastest = Supported().methods[Supported().count - 1];
    return fastest;
}

std::span<const Crc32Method> SupportedCrc32Methods() {
    return {Supported().methods.data(), Supported().count};
}

const char* Crc32MethodName(Crc32Method method) {
    switch (method) {
    case Crc32Method::Table:
        return "table";
    case Crc32Method::SliceBy8:
        return "slice-by-8";
    case Crc32Method::CarryLess:
        return "pclmul";
    case Crc32Method::WideCarryLess:
        return "vpclmul";
    }
    return "?";
}

std::uint32_t Crc32UpdateUsing(Crc32Method method, std::uint32_t crc, const void* data, std::size_t size) {
    return ~Run(method, ~crc, static_cast<const std::uint8_t*>(data), size);
}

std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB) {
    return MultiplyModulo(ShiftForBytes(sizeB), crcA) ^ crcB;
}

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size) {
    return Crc32UpdateUsing(FastestCrc32Method(), crc, data, size);
}

} // namespace tarvik

// The hot loop of repair: dst ^= factor * src over a run of 16-bit little-endian words, one
// implementation per instruction set, the fastest this processor has chosen once at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik::par2 {

enum class Gf16Method : std::uint8_t {
    Portable,   // two 256-entry product tables, one word at a time
    Avx2,       // nibble tables looked up with byte shuffles, 64 bytes per step
    Avx512Gfni, // 8x8 bit-matrix products (GF2P8AFFINEQB) on 512-bit registers, 128 bytes per step
};

// A factor made ready for one method's kernel: its tables or bit matrices. Preparing costs about
// as much as a few kilobytes of work, so the repair prepares each factor once per chunk.
struct alignas(64) GfPreparedFactor {
    std::uint8_t tables[128];
    std::uint16_t factor;
};

void GfPrepare(Gf16Method method, std::uint16_t factor, GfPreparedFactor& prepared);
// dst[i] ^= factor * src[i] with a factor prepared for `method`; `bytes` must be even.
void GfMulAddPrepared(Gf16Method method, std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                      const GfPreparedFactor& prepared);

// dst[i] ^= factor * src[i] for the bytes/2 words; `bytes` must be even.
void GfMulAdd(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor);
void GfMulAddUsing(Gf16Method method, std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                   std::uint16_t factor);

bool Gf16MethodSupported(Gf16Method method);
Gf16Method FastestGf16Method();
// Every method this processor supports, slowest first.
std::span<const Gf16Method> SupportedGf16Methods();
const char* Gf16MethodName(Gf16Method method);

} // namespace tarvik::par2

/*
 * Chooses among the portable, AVX2 and AVX-512/GFNI routines for GF(2^16) multiply-add and
 * dispatches to them. A factor is first prepared into tables, which are then applied to a buffer
 * of little-endian 16-bit words as dst ^= src * factor. GfPrepare together with GfMulAddPrepared
 * lets a caller reuse one preparation across many buffers, whereas GfMulAddUsing and GfMulAdd
 * prepare again on each call. The CPU is probed once and the supported list is cached.
 */
#include "par2/Gf16Kernel.h"

#include "par2/Gf16KernelPaths.h"

#include <array>
#include <cstring>

namespace tarvik::par2 {
namespace gf16_paths {

// Fills the four 16-entry tables that MulAddPortable indexes by each nibble of a source word. It
// also records the factor so that a zero factor can be skipped.
void PreparePortable(std::uint16_t factor, GfPreparedFactor& prepared) {
    std::uint16_t tables[4][16];
    NibbleTables(factor, tables);
    std::memcpy(prepared.tables, tables, sizeof tables);
    prepared.factor = factor;
}

void MulAddPortable(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                    const GfPreparedFactor& prepared) {
    // Adding zero times anything changes nothing.
    if (prepared.factor == 0)
        return;
    std::uint16_t t[4][16];
    std::memcpy(t, prepared.tables, sizeof t);
    // Multiplication distributes over XOR, so a word's product is the XOR of the products of its
    // four nibbles in their positions. The low byte comes first, and an odd final byte is left
    // untouched.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        auto product = static_cast<std::uint16_t>(t[0][src[i] & 15] ^ t[1][src[i] >> 4] ^
                                                  t[2][src[i + 1] & 15] ^ t[3][src[i + 1] >> 4]);
        dst[i] ^= static_cast<std::uint8_t>(product);
        dst[i + 1] ^= static_cast<std::uint8_t>(product >> 8);
    }
}

} // namespace gf16_paths

namespace {

using PrepareFn = void (*)(std::uint16_t, GfPreparedFactor&);
using MulAddFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, const GfPreparedFactor&);

struct Kernel {
    PrepareFn prepare;
    MulAddFn mulAdd;
};

struct MethodList {
    std::array<Gf16Method, 3> methods{};
    std::size_t count = 0;
};

const MethodList& Supported() {
    // Methods are probed in ascending order of speed, so the last entry is the fastest. Portable
    // is always supported, so count is at least 1.
    static const MethodList list = [] {
        MethodList l;
        for (auto m : {Gf16Method::Portable, Gf16Method::Avx2, Gf16Method::Avx512Gfni})
            if (Gf16MethodSupported(m))
                l.methods[l.count++] = m;
        return l;
    }();
    return list;
}

Kernel KernelFor(Gf16Method method) {
    switch (method) {
    case Gf16Method::Avx2:
        return {&gf16_paths::PrepareAvx2, &gf16_paths::MulAddAvx2};
    case Gf16Method::Avx512Gfni:
        return {&gf16_paths::PrepareAvx512Gfni, &gf16_paths::MulAddAvx512Gfni};
    case Gf16Method::Portable:
        break;
    }
    // Portable, and any value not listed, falls back to the portable pair.
    return {&gf16_paths::PreparePortable, &gf16_paths::MulAddPortable};
}

} // namespace

bool Gf16MethodSupported(Gf16Method method) {
    switch (method) {
    case Gf16Method::Portable:
        return true;
    case Gf16Method::Avx2:
        // Checked at run time on the executing CPU through the compiler's feature builtin.
        return __builtin_cpu_supports("avx2");
    case Gf16Method::Avx512Gfni:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("gfni");
    }
    return false;
}

Gf16Method FastestGf16Method() {
    return Supported().methods[Supported().count - 1];
}

std::span<const Gf16Method> SupportedGf16Methods() {
    return {Supported().methods.data(), Supported().count};
}

const char* Gf16MethodName(Gf16Method method) {
    switch (method) {
    case Gf16Method::Portable:
        return "portable";
    case Gf16Method::Avx2:
        return "avx2";
    case Gf16Method::Avx512Gfni:
        return "avx512-gfni";
    }
    return "?";
}

void GfPrepare(Gf16Method method, std::uint16_t factor, GfPreparedFactor& prepared) {
    KernelFor(method).prepare(factor, prepared);
}

void GfMulAddPrepared(Gf16Method method, std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                      const GfPreparedFactor& prepared) {
    KernelFor(method).mulAdd(dst, src, bytes, prepared);
}

void GfMulAddUsing(Gf16Method method, std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                   std::uint16_t factor) {
    auto kernel = KernelFor(method);
    GfPreparedFactor prepared;
    kernel.prepare(factor, prepared);
    kernel.mulAdd(dst, src, bytes, prepared);
}

void GfMulAdd(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor) {
    // The method is chosen on the first call and reused after that.
    static const Gf16Method fastest = FastestGf16Method();
    GfMulAddUsing(fastest, dst, src, bytes, factor);
}

} // namespace tarvik::par2

#include "par2/Gf16Kernel.h"

#include "par2/Gf16KernelPaths.h"

#include <array>

namespace tarvik::par2 {
namespace gf16_paths {

void MulAddPortable(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor) {
    if (factor == 0)
        return;
    auto powers = PowersOfX(factor);
    std::array<std::uint16_t, 256> low{};
    std::array<std::uint16_t, 256> high{};
    for (unsigned n = 1; n < 256; ++n) {
        unsigned bit = static_cast<unsigned>(__builtin_ctz(n));
        low[n] = static_cast<std::uint16_t>(low[n & (n - 1)] ^ powers[bit]);
        high[n] = static_cast<std::uint16_t>(high[n & (n - 1)] ^ powers[bit + 8]);
    }
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        auto product = static_cast<std::uint16_t>(low[src[i]] ^ high[src[i + 1]]);
        dst[i] ^= static_cast<std::uint8_t>(product);
        dst[i + 1] ^= static_cast<std::uint8_t>(product >> 8);
    }
}

} // namespace gf16_paths

namespace {

using MulAddFn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, std::uint16_t);

struct MethodList {
    std::array<Gf16Method, 3> methods{};
    std::size_t count = 0;
};

const MethodList& Supported() {
    static const MethodList list = [] {
        MethodList l;
        for (auto m : {Gf16Method::Portable, Gf16Method::Avx2, Gf16Method::Avx512Gfni})
            if (Gf16MethodSupported(m))
                l.methods[l.count++] = m;
        return l;
    }();
    return list;
}

MulAddFn FunctionFor(Gf16Method method) {
    switch (method) {
    case Gf16Method::Avx2:
        return &gf16_paths::MulAddAvx2;
    case Gf16Method::Avx512Gfni:
        return &gf16_paths::MulAddAvx512Gfni;
    case Gf16Method::Portable:
        break;
    }
    return &gf16_paths::MulAddPortable;
}

} // namespace

bool Gf16MethodSupported(Gf16Method method) {
    switch (method) {
    case Gf16Method::Portable:
        return true;
    case Gf16Method::Avx2:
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

void GfMulAdd(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes, std::uint16_t factor) {
    static const MulAddFn fastest = FunctionFor(FastestGf16Method());
    fastest(dst, src, bytes, factor);
}

void GfMulAddUsing(Gf16Method method, std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes,
                   std::uint16_t factor) {
    FunctionFor(method)(dst, src, bytes, factor);
}

} // namespace tarvik::par2

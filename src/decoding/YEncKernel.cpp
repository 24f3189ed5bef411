/*
 * Hands the yEnc byte loop to the implementation a path names, runs the CRC alongside it, and
 * reports which implementations this processor can run. Supported() builds the list once, keeping
 * in order scalar, SSE2, AVX2 and AVX-512 where supported, so its last entry is the fastest.
 * DecodeYEncBytesWithCrc cuts the input into slices and feeds each slice's decoded bytes to the
 * CRC right after they are written.
 */
#include "decoding/YEncKernel.h"

#include "decoding/YEncKernelPaths.h"

#include <algorithm>
#include <array>

namespace tarvik {
namespace {

struct PathList {
    std::array<YEncDecodePath, 4> paths{};
    std::size_t count = 0;
};

const PathList& Supported() {
    // Built once on first use. Scalar and Sse2 always pass the check, so the list never has fewer
    // than two entries.
    static const PathList list = [] {
        PathList made;
        for (auto path :
             {YEncDecodePath::Scalar, YEncDecodePath::Sse2, YEncDecodePath::Avx2, YEncDecodePath::Avx512})
            if (YEncDecodePathSupported(path))
                made.paths[made.count++] = path;
        return made;
    }();
    return list;
}

} // namespace

YEncDecodeStep DecodeYEncBytes(YEncDecodePath path, const std::uint8_t* in, std::size_t size,
                               std::uint8_t* out, bool& escapePending) {
    switch (path) {
    case YEncDecodePath::Scalar:
        break;
    case YEncDecodePath::Sse2:
        return yenc_paths::DecodeSse2(in, size, out, escapePending);
    case YEncDecodePath::Avx2:
        return yenc_paths::DecodeAvx2(in, size, out, escapePending);
    case YEncDecodePath::Avx512:
        return yenc_paths::DecodeAvx512(in, size, out, escapePending);
    }
    // Scalar, and any value outside the enum, takes the byte rule over the whole input.
    return yenc_paths::DecodeRange(in, 0, size, out, 0, escapePending);
}

YEncDecodeStep DecodeYEncBytesWithCrc(YEncDecodePath path, Crc32Method crcMethod, const std::uint8_t* in,
                                      std::size_t size, std::uint8_t* out, bool& escapePending,
                                      std::uint32_t& crc) {
    // Each slice writes on from out + total.written, and escapePending carries over from slice to
    // slice.
    constexpr std::size_t kSlice = 32 * 1024;
    YEncDecodeStep total;
    while (total.consumed < size) {
        std::size_t slice = std::min(kSlice, size - total.consumed);
        YEncDecodeStep step =
            DecodeYEncBytes(path, in + total.consumed, slice, out + total.written, escapePending);
        crc = Crc32UpdateUsing(crcMethod, crc, out + total.written, step.written);
        // At a keyword, step.consumed is the "y"'s place within its slice, so the sum is its place
        // in the whole input: slice start 32768 plus 10 gives 32778.
        total.consumed += step.consumed;
        total.written += step.written;
        if (step.keyword) {
            total.keyword = true;
            break;
        }
    }
    return total;
}

bool YEncDecodePathSupported(YEncDecodePath path) {
    switch (path) {
    case YEncDecodePath::Scalar:
    case YEncDecodePath::Sse2: // part of every x86-64 processor
        return true;
    case YEncDecodePath::Avx2:
        return yenc_paths::Avx2Supported();
    case YEncDecodePath::Avx512:
        return yenc_paths::Avx512Supported();
    }
    return false;
}

YEncDecodePath FastestYEncDecodePath() {
    // Safe to index count - 1 because the list is never empty.
    static const YEncDecodePath fastest = Supported().paths[Supported().count - 1];
    return fastest;
}

std::span<const YEncDecodePath> SupportedYEncDecodePaths() {
    return {Supported().paths.data(), Supported().count};
}

const char* YEncDecodePathName(YEncDecodePath path) {
    switch (path) {
    case YEncDecodePath::Scalar:
        return "scalar";
    case YEncDecodePath::Sse2:
        return "sse2";
    case YEncDecodePath::Avx2:
        return "avx2";
    case YEncDecodePath::Avx512:
        return "avx512";
    }
    return "?";
}

} // namespace tarvik

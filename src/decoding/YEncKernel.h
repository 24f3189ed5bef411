// The inner byte loop of the yEnc decoder: drops CR and LF, undoes the "=" escapes and the offset of
// 42, and stops at an escaped "y", where a keyword line begins. Several implementations give the
// same result; the fastest one the processor supports is the default.
#pragma once

#include "decoding/Crc32.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvik {

enum class YEncDecodePath : std::uint8_t {
    Scalar, // one byte at a time
    Sse2,   // 16-byte scan for "=", CR and LF; plain runs converted as a block
    Avx2,   // 32-byte blocks, specials removed with byte shuffles
    Avx512, // 64-byte blocks, specials removed with byte compression (AVX-512 VBMI2)
};

struct YEncDecodeStep {
    std::size_t consumed = 0; // bytes of input used; at a keyword, the position of its "y"
    std::size_t written = 0;  // decoded bytes put into the output
    bool keyword = false;     // stopped at an escaped "y"
};

// Room the output needs beyond the input's size: the block paths store whole blocks.
inline constexpr std::size_t kYEncOutputSlack = 64;

// Decodes `size` bytes of `in` into `out` (room for size + kYEncOutputSlack bytes). The escape state
// carries over from the previous call; it is cleared when a keyword stops the loop.
YEncDecodeStep DecodeYEncBytes(YEncDecodePath path, const std::uint8_t* in, std::size_t size,
                               std::uint8_t* out, bool& escapePending);

// DecodeYEncBytes, then the CRC of what was written continued onto `crc` (a zlib running value),
// slice by slice, so that the CRC reads the decoded bytes while they are still in the cache.
YEncDecodeStep DecodeYEncBytesWithCrc(YEncDecodePath path, Crc32Method crcMethod, const std::uint8_t* in,
                                      std::size_t size, std::uint8_t* out, bool& escapePending,
                                      std::uint32_t& crc);

bool YEncDecodePathSupported(YEncDecodePath path);
YEncDecodePath FastestYEncDecodePath();

// Every path this processor supports, slowest first.
std::span<const YEncDecodePath> SupportedYEncDecodePaths();

const char* YEncDecodePathName(YEncDecodePath path);

} // namespace tarvik

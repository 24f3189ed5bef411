// CRC-32 of ISO-HDLC / IEEE 802.3 (reflected polynomial EDB88320, initial and final value FFFFFFFF),
// computed incrementally with the same running value as zlib's crc32: start from 0 and feed the
// previous result back in to continue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik {

// The ways of computing the same CRC; the fastest one the processor supports is used by default.
enum class Crc32Method : std::uint8_t {
    Table,         // one 256-entry table lookup per byte
    SliceBy8,      // eight tables, eight bytes per step
    CarryLess,     // PCLMULQDQ folding, 64 bytes per step
    WideCarryLess, // VPCLMULQDQ folding over AVX-512 registers, 256 bytes per step
};

// Continues `crc` (0 to start) over `size` bytes with the fastest supported method.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t size);

inline std::uint32_t Crc32(std::string_view bytes) {
    return Crc32Update(0, bytes.data(), bytes.size());
}

// The CRC of A followed by B, from the CRC of A, the CRC of B and the length of B.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t sizeB);

// Continues `crc` with the given method; `method` must be supported.
std::uint32_t Crc32UpdateUsing(Crc32Method method, std::uint32_t crc, const void* data, std::size_t size);

bool Crc32MethodSupported(Crc32Method method);
Crc32Method FastestCrc32Method();

// Every method this processor supports, slowest first.
std::span<const Crc32Method> SupportedCrc32Methods();

const char* Crc32MethodName(Crc32Method method);

} // namespace tarvik

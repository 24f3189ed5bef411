// The implementations behind DecodeYEncBytes, one per instruction set, and the byte-at-a-time rule
// that every one of them falls back on for the bytes a block cannot take.
#pragma once

#include "decoding/YEncKernel.h"

namespace tarvik::yenc_paths {

// The rule itself, over in[begin, end), appending to out from `written` on.
inline YEncDecodeStep DecodeRange(const std::uint8_t* in, std::size_t begin, std::size_t end,
                                  std::uint8_t* out, std::size_t written, bool& escapePending) {
    for (std::size_t i = begin; i < end; ++i) {
        std::uint8_t c = in[i];
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            escapePending = true;
            continue;
        }
        if (escapePending) {
            escapePending = false;
            if (c == 'y')
                return {i, written, true};
            out[written++] = static_cast<std::uint8_t>(c - 106);
        } else {
            out[written++] = static_cast<std::uint8_t>(c - 42);
        }
    }
    return {end, written, false};
}

YEncDecodeStep DecodeSse2(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool& escapePending);
YEncDecodeStep DecodeAvx2(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool& escapePending);
YEncDecodeStep DecodeAvx512(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool& escapePending);

bool Avx2Supported();
bool Avx512Supported();

} // namespace tarvik::yenc_paths

// Our own yEnc encoder, for tests and benchmarks: data lines, whole articles (a single-part post,
// or one part of a multi-part post) and a file cut into the articles of its post. Its CRC-32 is a
// table of its own, so that a fault in the product's CRC cannot hide in data made here. The
// decoder is also tested on posts of encoders that are not ours (tests/decoding/PostMaker.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::test {

inline constexpr std::size_t kYEncLineLength = 128;

// Bytes that look like a compressed file: every value, in no order.
std::string RandomBytes(std::size_t size, std::uint32_t seed);

// The CRC-32 of `data` (ISO-HDLC, as yEnc uses it), and as yEnc writes it: 8 lower-case digits.
std::uint32_t TestCrc32(std::string_view data);
std::string CrcHex(std::uint32_t crc);

// The yEnc data lines of `data` (without keyword lines), `lineLength` characters a line, with the
// usual critical characters escaped; each line ends in CR LF.
std::string EncodeYEncLines(std::string_view data, std::size_t lineLength = kYEncLineLength);

// The whole of `data` as a single-part article: no "=ypart" line, the file's crc32 at the end.
std::string YEncSinglePartArticle(std::string_view name, std::string_view data);

// Part `number` (from 1) of `total`, `partSize` bytes of `data` each (the last one may be shorter):
// "=ypart", the part's pcrc32, and on the last part the file's crc32 as well.
std::string YEncPartArticle(std::string_view name, std::string_view data, std::size_t number,
                            std::size_t total, std::size_t partSize);

// Every article of the post of `data`, `partSize` bytes a part; a file that fits one part is
// posted in the single-part form, as posting programs do.
std::vector<std::string> YEncPostArticles(std::string_view name, std::string_view data, std::size_t partSize);

} // namespace tarvik::test

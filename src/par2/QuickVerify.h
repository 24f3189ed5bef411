// Checking a downloaded file against its set without reading it again: when every article of the
// file came in intact, the CRC-32s the articles carried combine into the slices' CRC-32s.
#pragma once

#include "core/util/CrcBook.h"
#include "par2/Par2Set.h"

#include <optional>
#include <span>

namespace tarvik::par2 {

// A run of a file's bytes and its CRC-32, as an article's trailer gives it.
using ArticleCrc = CrcRun;

// The CRC-32 of each slice (zero-padded to the slice size) of a file of `length` bytes made of
// `articles` (in order, end to end). A slice whose bounds do not fall on article bounds gets none:
// the CRC of part of an article cannot be had without its bytes.
std::vector<std::optional<std::uint32_t>>
SliceCrcsFromArticles(std::span<const ArticleCrc> articles, std::uint64_t sliceSize, std::uint64_t length);

// Whether the articles give the file's slice CRCs as the set has them: true when every slice's CRC
// could be worked out and matches, false when one differs, nothing when some cannot be worked out
// (the file must then be read).
std::optional<bool> QuickVerify(const SetFile& file, std::uint64_t sliceSize,
                                std::span<const ArticleCrc> articles);

} // namespace tarvik::par2

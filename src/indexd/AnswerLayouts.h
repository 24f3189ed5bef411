// The binary answers of the service: the result list of a search and the segment list of a posted
// file. The meaning of every field is described in docs/indexd.md.
#pragma once

#include "indexd/PostedFile.h"
#include "indexd/store/IndexStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::indexd {

inline constexpr std::int32_t kAnswerFormatVersion = 1;
inline constexpr std::int32_t kEntryTypePostedFile = 1;
inline constexpr std::size_t kSegmentListHeaderBytes = 45;

// "TRVK", format version, record count, two NUL bytes, then one record per file.
std::string WriteResultList(const std::vector<FoundFile>& files);

// The 45-byte header (format version, identifier, record count, list fingerprint), then one
// record per segment in fetch order.
std::string WriteSegmentList(std::int32_t subjectId, const std::vector<IndexedSegment>& segments);

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string FormatPostedDate(std::int64_t secondsSince1970);

} // namespace tarvik::indexd

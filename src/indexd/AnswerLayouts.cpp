#include "indexd/AnswerLayouts.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace tarvik::indexd {
namespace {

void putInt32(std::string& out, std::int64_t value) {
    auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void setInt32(std::string& out, std::size_t at, std::int64_t value) {
    auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A text ends at its terminator: a NUL inside it would end it early.
std::string_view upToNul(const std::string& text) {
    return std::string_view(text).substr(0, text.find('\0'));
}

std::int32_t clampedSize(std::int64_t bytes) {
    constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(bytes > largest ? largest : bytes < 0 ? 0 : bytes);
}

} // namespace

std::string FormatPostedDate(std::int64_t secondsSince1970) {
    std::time_t time = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    if (!::gmtime_r(&time, &parts))
        return {};
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text, length);
}

std::string WriteResultList(const std::vector<FoundFile>& files) {
    std::string out = "TRVK";
    putInt32(out, kAnswerFormatVersion);
    putInt32(out, static_cast<std::int64_t>(files.size()));
    out.append(2, '\0');
    for (const auto& file : files) {
        std::size_t start = out.size();
        putInt32(out, kEntryTypePostedFile);
        putInt32(out, 0); // the record's length, set below
        putInt32(out, file.id);
        putInt32(out, file.segmentCount);
        putInt32(out, file.totalSegments > 0 ? file.totalSegments : file.segmentCount);
        putInt32(out, clampedSize(file.totalBytes));
        out.append(upToNul(file.subject)).push_back('\0');
        out.append(upToNul(file.poster)).push_back('\0');
        out.append(FormatPostedDate(file.posted)).push_back('\0');
        // The client keeps the text up to its first NUL, the group the file was found in; one NUL
        // between the groups lists them all.
        std::string groups(upToNul(file.group));
        std::replace(groups.begin(), groups.end(), ',', '\0');
        out.append(groups).append(3, '\0');
        setInt32(out, start + 4, static_cast<std::int64_t>(out.size() - start));
    }
    return out;
}

std::string WriteSegmentList(std::int32_t subjectId, const std::vector<IndexedSegment>& segments) {
    sha256_ctx fingerprint;
    sha256_init(&fingerprint);
    for (const auto& segment : segments) {
        auto id = upToNul(segment.messageId);
        sha256_update(&fingerprint, id.size(), reinterpret_cast<const std::uint8_t*>(id.data()));
        sha256_update(&fingerprint, 1, reinterpret_cast<const std::uint8_t*>("\n"));
    }
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&fingerprint, sizeof digest, digest);

    std::string out;
    putInt32(out, kAnswerFormatVersion);
    putInt32(out, subjectId);
    putInt32(out, static_cast<std::int64_t>(segments.size()));
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    out.push_back('\0');

    std::int64_t position = 0;
    for (const auto& segment : segments) {
        std::size_t start = out.size();
        putInt32(out, subjectId);
        putInt32(out, ++position);
        putInt32(out, 0); // the record's length, set below
        putInt32(out, segment.number);
        putInt32(out, segment.bytes);
        out.append(upToNul(segment.messageId)).push_back('\0');
        setInt32(out, start + 8, static_cast<std::int64_t>(out.size() - start));
    }
    return out;
}

} // namespace tarvik::indexd

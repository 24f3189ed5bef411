// Search answers and segment lists written byte by byte, for the cases a real service never
// sends: records cut short, negative sizes, bytes in front of the marker.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik::test {

inline std::string Le32(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return bytes;
}

inline std::string AnswerHeader() {
    return "TRVK" + Le32(1) + Le32(0) + std::string(2, '\0');
}

struct RecordSpec {
    std::int32_t subjectId = 1;
    std::int32_t available = 10;
    std::int32_t total = 10;
    std::int32_t size = 4096;
    std::string subject = "subject";
    std::string poster = "poster";
    std::string date = "2024-01-02 03:04:05";
    std::string newsgroups = "alt.binaries.test";
    std::int32_t entryType = 1;
    std::int32_t entrySize = 0;
};

inline std::string AnswerRecord(const RecordSpec& r) {
    return Le32(r.entryType) + Le32(r.entrySize) + Le32(r.subjectId) + Le32(r.available) + Le32(r.total) +
           Le32(r.size) + r.subject + '\0' + r.poster + '\0' + r.date + '\0' + r.newsgroups +
           std::string(3, '\0');
}

inline std::string SegmentListHeader() {
    return Le32(1) + Le32(7) + Le32(0) + std::string(33, 'h');
}

inline std::string SegmentRecord(std::int32_t number, std::int32_t bytes, const std::string& messageId) {
    return Le32(7) + Le32(number) + Le32(0) + Le32(number) + Le32(bytes) + messageId + '\0';
}

} // namespace tarvik::test

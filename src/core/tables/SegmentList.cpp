#include "core/tables/SegmentList.h"

namespace tarvik {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Calls `emit` with every line of the field, in order, without copying the text.
template <typename Emit> void ForEachFieldLine(std::string_view value, Emit&& emit) {
    value = value.substr(0, value.find('\0'));
    std::size_t lineStart = 0;
    while (lineStart < value.size()) {
        std::size_t lineEnd = value.find_first_of(kLineEnd, lineStart);
        if (lineEnd == std::string_view::npos) {
            emit(value.substr(lineStart));
            return;
        }
        emit(value.substr(lineStart, lineEnd - lineStart));
        bool crLf = value[lineEnd] == '\r' && lineEnd + 1 < value.size() && value[lineEnd + 1] == '\n';
        lineStart = lineEnd + (crLf ? 2 : 1);
    }
}

template <typename Range, typename IdOf> std::string JoinLines(const Range& items, IdOf&& idOf) {
    std::size_t total = 0;
    for (const auto& item : items)
        total += idOf(item).size() + kLineEnd.size();
    std::string field;
    field.reserve(total);
    for (const auto& item : items) {
        field += idOf(item);
        field += kLineEnd;
    }
    return field;
}

} // namespace

std::string WriteSegmentsField(const TSegmentList& segments) {
    return JoinLines(segments,
                     [](const TSegmentUnit& segment) -> const std::string& { return segment.MessageID; });
}

std::string WriteSegmentsField(const std::vector<std::string>& messageIds) {
    return JoinLines(messageIds, [](const std::string& id) -> const std::string& { return id; });
}

std::vector<std::string> SplitSegmentsField(std::string_view value) {
    std::vector<std::string> lines;
    ForEachFieldLine(value, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TSegmentList ReadSegmentsField(std::string_view value) {
    TSegmentList segments;
    ForEachFieldLine(value, [&](std::string_view line) { segments.add().MessageID = line; });
    return segments;
}

} // namespace tarvik

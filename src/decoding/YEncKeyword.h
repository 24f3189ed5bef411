// One yEnc keyword line ("=ybegin", "=ypart", "=yend") parsed into its values, and the cleaning
// that turns a posted file name into a name the decoder may create in its output folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

enum TKeywordKind : std::uint8_t { kwUnknown = 0, kwBegin = 1, kwEnd = 2, kwPart = 3 };

// Values that a line gave but that cannot be used: a size or offset that is no number, negative or
// beyond 64 bits; a CRC that is not hex. Such a value proves damage; it never reads as absent.
enum TKeywordValue : std::uint8_t { kvSize = 1, kvBegin = 2, kvEnd = 4, kvCrc32 = 8, kvPCrc32 = 16 };

// Numbers are -1 when the line does not carry them; line, part and total also when their value is
// not a number. Sizes, offsets and CRCs that are given but unusable read -1 (or no CRC) as well and
// are marked in `Unusable`. The two CRCs keep their presence apart from their value: FFFFFFFF is a
// value like any other. Sizes and offsets are 64-bit so that files beyond 2 GiB land where they
// belong.
struct TKeyword {
    std::int32_t Line = -1;
    std::int64_t Size = -1;
    std::string Name;
    std::optional<std::uint32_t> Crc32;
    std::int32_t Total = -1;
    std::int32_t Part = -1;
    std::optional<std::uint32_t> PCrc32;
    std::int64_t Begin = -1;
    std::int64_t End = -1;
    TKeywordKind Kind = kwUnknown;
    std::uint8_t Unusable = 0; // TKeywordValue bits

    bool unusable(std::uint8_t values) const { return (Unusable & values) != 0; }
};

using DebugSink = std::function<void(const std::string& msg)>;

// Parses a keyword line given without its leading "=" (it starts with "y"). Debug texts about
// unknown or invalid content go to `debug` when it is set.
TKeyword ParseKeywordLine(std::string_view line, const DebugSink& debug = {});

// Trims blanks and control characters from both ends, drops control characters, byte 255 and
// " * / : < > ? \ |, then makes the rest one safe path component ("." and ".." cannot stay).
// An empty result stays empty: the keyword line then names no file.
std::string CleanYEncName(std::string_view name);

} // namespace tarvik

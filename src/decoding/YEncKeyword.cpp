/*
 * Parses one yEnc keyword line into a TKeyword. ParseKeywordLine first cuts off everything from
 * "name=" onward as the file name, which CleanYEncName filters, then takes the kind from the
 * leading word and splits the rest at blanks into key=value tokens that StoreValue routes to their
 * fields. Sizes, offsets and CRCs record a failed parse in the Unusable bits, while line, part and
 * total simply read -1. Unknown keys and lines are reported only through the optional debug sink.
 */
#include "decoding/YEncKeyword.h"

#include "core/util/SafePath.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace tarvik {
namespace {

bool IsBlankOrControl(char c) {
    // The unsigned cast keeps bytes above 127 from reading as negative, which would count UTF-8
    // name bytes as control characters.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlankOrControl(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlankOrControl(text.back()))
        text.remove_suffix(1);
    return text;
}

bool IsForbiddenInName(unsigned char c) {
    if (c < 32 || c == 255)
        return true;
    switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

// A decimal integer with an optional sign that fits T, or -1.
template <typename T> T ReadInteger(std::string_view value) {
    // std::from_chars accepts a leading "-" for signed types but rejects "+", so the plus is
    // stripped by hand.
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    T number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Empty input, trailing text such as "12x" and values beyond T all give -1, the same as a
    // literal "-1".
    if (value.empty() || error != std::errc() || end != value.data() + value.size())
        return -1;
    return number;
}

// A decimal number from 0 to the largest 64-bit one, with an optional "+".
std::optional<std::int64_t> ReadSizeOrOffset(std::string_view value) {
    // Any negative result, whether parsed or the -1 failure marker, counts as unusable.
    std::int64_t number = ReadInteger<std::int64_t>(value);
    if (number < 0)
        return std::nullopt;
    return number;
}

// Hex digits of either case; of a value longer than 8 digits, as some posters write them, the low
// 32 bits count.
std::optional<std::uint32_t> ReadHex(std::string_view value) {
    if (value.empty())
        return std::nullopt;
    for (char c : value)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    // E.g. "1234567890" keeps "34567890".
    if (value.size() > 8)
        value.remove_prefix(value.size() - 8);
    std::uint32_t number = 0;
    // The error result goes unchecked: every digit was validated, and at most eight hex digits
    // always fit 32 bits.
    std::from_chars(value.data(), value.data() + value.size(), number, 16);
    return number;
}

void Debug(const DebugSink& debug, const std::string& msg) {
    if (debug)
        debug(msg);
}

// A later value of the same key replaces an earlier one, its unusability included.
void StoreSizeOrOffset(TKeyword& keyword, std::int64_t& field, TKeywordValue which, std::string_view value) {
    // E.g. "size=abc" then "size=100" leaves Size 100 with kvSize cleared; the reverse order
    // leaves -1 with kvSize set.
    auto number = ReadSizeOrOffset(value);
    field = number.value_or(-1);
    keyword.Unusable =
        static_cast<std::uint8_t>(number ? keyword.Unusable & ~which : keyword.Unusable | which);
}

void StoreCrc(TKeyword& keyword, std::optional<std::uint32_t>& field, TKeywordValue which,
              std::string_view value) {
    field = ReadHex(value);
    keyword.Unusable =
        static_cast<std::uint8_t>(field ? keyword.Unusable & ~which : keyword.Unusable | which);
}

// A token without "=" arrives with an empty value, so a bare "size" marks Size unusable and a bare
// "part" sets Part to -1.
void StoreValue(TKeyword& keyword, std::string_view key, std::string_view value, const DebugSink& debug) {
    if (key == "begin")
        StoreSizeOrOffset(keyword, keyword.Begin, kvBegin, value);
    else if (key == "end")
        StoreSizeOrOffset(keyword, keyword.End, kvEnd, value);
    else if (key == "line")
        keyword.Line = ReadInteger<std::int32_t>(value);
    else if (key == "size")
        StoreSizeOrOffset(keyword, keyword.Size, kvSize, value);
    else if (key == "part")
        keyword.Part = ReadInteger<std::int32_t>(value);
    else if (key == "total")
        keyword.Total = ReadInteger<std::int32_t>(value);
    else if (key == "crc32")
        StoreCrc(keyword, keyword.Crc32, kvCrc32, value);
    else if (key == "pcrc32")
        StoreCrc(keyword, keyword.PCrc32, kvPCrc32, value);
    else
        Debug(debug, "Unknown keyword: " + std::string(key) + "=" + std::string(value));
}

} // namespace

std::string CleanYEncName(std::string_view name) {
    std::string cleaned;
    for (char c : Trim(name))
        if (!IsForbiddenInName(static_cast<unsigned char>(c)))
            cleaned.push_back(c);
    // An empty name returns before SafePathComponent, so the keyword keeps an empty Name.
    if (cleaned.empty())
        return cleaned;
    return SafePathComponent(cleaned);
}

TKeyword ParseKeywordLine(std::string_view line, const DebugSink& debug) {
    TKeyword keyword;
    // Everything after the first "name=" belongs to the name, blanks included; it is cut off
    // before tokenizing so its text never reads as keys.
    if (auto at = line.find("name="); at != std::string_view::npos) {
        keyword.Name = CleanYEncName(line.substr(at + 5));
        line = line.substr(0, at);
    }
    line = Trim(line);
    if (line.starts_with("ybegin "))
        keyword.Kind = kwBegin;
    else if (line.starts_with("yend "))
        keyword.Kind = kwEnd;
    else if (line.starts_with("ypart "))
        keyword.Kind = kwPart;
    else {
        Debug(debug, "Unknown keyword line: " + std::string(line));
        return keyword;
    }

    // The find always succeeds because each accepted prefix ends in a blank; trimming drops extra
    // blanks after the keyword.
    std::string rest(Trim(line.substr(line.find(' ') + 1)));
    // The appended blank ends the last token like every other, so find(' ') never returns npos
    // inside the loop.
    rest.push_back(' ');
    std::string_view tokens(rest);
    while (!tokens.empty()) {
        auto space = tokens.find(' ');
        std::string_view token = tokens.substr(0, space);
        tokens.remove_prefix(space + 1);
        auto equals = token.find('=');
        // A token such as "=5" has no key, so the whole token goes to StoreValue and is reported
        // as unknown.
        if (equals == std::string_view::npos || equals == 0)
            StoreValue(keyword, token, {}, debug);
        else
            StoreValue(keyword, token.substr(0, equals), token.substr(equals + 1), debug);
    }

    // Size also reads -1 when it was given but unusable, so such a line without line or name is
    // demoted as well.
    if (keyword.Kind == kwBegin && keyword.Line < 0 && keyword.Size < 0 && keyword.Name.empty()) {
        Debug(debug, "Invalid ybegin line: ");
        keyword.Kind = kwUnknown;
    }
    return keyword;
}

} // namespace tarvik

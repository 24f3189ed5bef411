/*
 * Decodes and checks the text of NZB files: XML character and entity references are found by
 * referenceLength and turned into UTF-8 by resolve, a fixed set of case-insensitive entities is
 * replaced in four ordered passes, and bytes are checked for well-formed UTF-8 and decimal
 * numbers. ExpandXmlReferences and FindBareAmpersand share one scanner, referenceLength, so an
 * ampersand counts as a reference in both exactly when it is well formed. No function keeps state
 * between calls.
 */
#include "nzb/NzbText.h"

#include <array>
#include <charconv>
#include <cstring>

namespace tarvik {
namespace {

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes above 127 are taken as name characters: the reader has made sure they form valid text.
bool isNameStart(unsigned char c) {
    return isAsciiLetter(c) || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(unsigned char c) {
    return isNameStart(c) || isDigit(c) || c == '-' || c == '.';
}

// Length of the well-formed reference that starts with the "&" at `at` (";" included), or 0.
std::size_t referenceLength(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // Only a lowercase "x" marks hex, so "&#X41;" finds no digits and gives 0, while "&#65;" at
    // position 0 gives 5.
    if (i < text.size() && text[i] == '#') {
        ++i;
        bool hex = i < text.size() && text[i] == 'x';
        if (hex)
            ++i;
        std::size_t digitsStart = i;
        while (i < text.size() && (hex ? isHexDigit(byteAt(i)) : isDigit(byteAt(i))))
            ++i;
        if (i == digitsStart)
            return 0;
    } else {
        // A named reference needs a name-start byte first and then any name characters: for "&lt;"
        // at 0, i runs to 3, finds ";" and the length is 4.
        if (i >= text.size() || !isNameStart(byteAt(i)))
            return 0;
        while (i < text.size() && isNameChar(byteAt(i)))
            ++i;
    }
    // A missing ";" rejects the whole reference, so "&lt" and "&lt x" both give 0.
    return i < text.size() && text[i] == ';' ? i + 1 - at : 0;
}

// Encodes a code point as one to four UTF-8 bytes; callers pass only values isXmlChar accepted, so
// the input never exceeds 0x10FFFF. Example: 0xE9 is below 0x800, giving 0xC0|3 = 0xC3 and then
// 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Excludes NUL and the other control codes, the surrogate range and 0xFFFE/0xFFFF, so references
// to them stay as written.
bool isXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The characters a reference stands for, or nullopt when it is to be kept as written.
std::optional<std::string> resolve(std::string_view reference) {
    // referenceLength has already checked the reference's "&" and ";", so dropping one byte at
    // each end leaves the name or the "#digits" part.
    std::string_view body = reference.substr(1, reference.size() - 2);
    if (body.starts_with('#')) {
        bool hex = body.size() > 1 && body[1] == 'x';
        std::string_view digits = body.substr(hex ? 2 : 1);
        std::uint32_t codePoint = 0;
        // from_chars fails on a value beyond 32 bits, and the end check rejects anything left
        // over; "&#x41;" yields 0x41, which becomes "A".
        auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10);
        if (error != std::errc() || end != digits.data() + digits.size() || !isXmlChar(codePoint))
            return std::nullopt;
        std::string out;
        appendUtf8(out, codePoint);
        return out;
    }
    // Only the five predefined XML entities are known, so any other name, such as "&nbsp;",
    // returns nullopt.
    static constexpr std::array<std::pair<std::string_view, char>, 5> named = {
        {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
    for (const auto& [name, character] : named)
        if (body == name)
            return std::string(1, character);
    return std::nullopt;
}

// Lowercases ASCII letters of text from `at` and compares them with a pattern that must already be
// lowercase; callers keep `at` inside text, so the size subtraction cannot wrap.
bool equalsIgnoringCase(std::string_view text, std::size_t at, std::string_view lowerPattern) {
    if (text.size() - at < lowerPattern.size())
        return false;
    for (std::size_t i = 0; i < lowerPattern.size(); ++i) {
        auto c = static_cast<unsigned char>(text[at + i]);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(lowerPattern[i]))
            return false;
    }
    return true;
}

// Every non-overlapping occurrence of `lowerPattern`, ignoring case, from left to right.
std::string replaceAllIgnoringCase(std::string_view text, std::string_view lowerPattern, char replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Every pattern begins with "&", so the cheap byte test skips most positions. A match is
        // replaced and skipped whole, so its replacement is never rescanned in the same pass.
        if (text[i] == '&' && equalsIgnoringCase(text, i, lowerPattern)) {
            out += replacement;
            i += lowerPattern.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// from_chars accepts a leading "-" for signed types but not "+", so a plus is stripped here. The
// digit test after it rejects "+-5", which from_chars would otherwise read as -5.
template <class Int> std::optional<Int> parseDecimal(std::string_view text) {
    bool plus = text.starts_with('+');
    if (plus)
        text.remove_prefix(1);
    if (text.empty() || (plus && !isDigit(static_cast<unsigned char>(text.front()))))
        return std::nullopt;
    Int value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Out-of-range values and trailing bytes both fail: "12a" gives nullopt, and so does
    // "99999999999" as 32 bits.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// Copies the plain runs between ampersands in bulk. An "&" that is malformed or does not resolve
// is emitted alone, and scanning resumes at the next byte, so "&foo;" comes out unchanged. The
// output is never rescanned: "&amp;lt;" becomes "&lt;", not "<".
std::string ExpandXmlReferences(std::string_view text) {
    auto amp = text.find('&');
    if (amp == std::string_view::npos)
        return std::string(text);
    std::string out(text.substr(0, amp));
    std::size_t i = amp;
    while (i < text.size()) {
        if (text[i] != '&') {
            auto next = text.find('&', i);
            next = next == std::string_view::npos ? text.size() : next;
            out.append(text.substr(i, next - i));
            i = next;
            continue;
        }
        std::size_t length = referenceLength(text, i);
        std::optional<std::string> resolved;
        if (length > 0)
            resolved = resolve(text.substr(i, length));
        if (resolved) {
            out += *resolved;
            i += length;
        } else {
            out += '&';
            ++i;
        }
    }
    return out;
}

// The order matters. "&amp;" goes last, so "&amp;lt;" yields "&lt;" rather than "<". The earlier
// passes leave it alone because "&amp;lt;" does not begin with "&lt;".
std::string UnescapeNzbText(std::string_view text) {
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    std::string out = replaceAllIgnoringCase(text, "&quot;", '"');
    out = replaceAllIgnoringCase(out, "&lt;", '<');
    out = replaceAllIgnoringCase(out, "&gt;", '>');
    return replaceAllIgnoringCase(out, "&amp;", '&');
}

std::optional<std::size_t> FindBareAmpersand(std::string_view text) {
    // Tests each "&" in turn with the same scanner that ExpandXmlReferences uses; "a &b c" gives
    // 2, "&lt;x" gives nullopt.
    for (auto at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1))
        if (referenceLength(text, at) == 0)
            return at;
    return std::nullopt;
}

std::optional<std::size_t> FindInvalidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Plain ASCII runs dominate: step over eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            // memcpy reads the eight bytes with no alignment demand, and the mask tests every
            // byte's top bit whatever the byte order.
            std::memcpy(&word, data + i, sizeof word);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t min;
        std::uint32_t codePoint;
        // Lead bytes 0xC0, 0xC1 and 0xF5 upward can only start overlong or too-large forms, and
        // 0x80..0xBF are continuation bytes; all of these fall to the final branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, min = 0x80, codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, min = 0x800, codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, min = 0x10000, codePoint = lead & 0x07;
        } else {
            return i;
        }
        // A sequence cut off by the end of input is invalid at its lead byte.
        if (size - i < length)
            return i;
        for (std::size_t k = 1; k < length; ++k) {
            if ((data[i + k] & 0xC0) != 0x80)
                return i;
            codePoint = (codePoint << 6) | (data[i + k] & 0x3F);
        }
        // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. ED A0
        // 80 decodes to 0xD800, a surrogate, and F4 90 80 80 decodes to 0x110000. Every failure
        // reports the lead byte's position, not the position of the offending continuation byte.
        if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return i;
        i += length;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ParseDecimal64(std::string_view text) {
    return parseDecimal<std::int64_t>(text);
}

std::optional<std::int32_t> ParseDecimal32(std::string_view text) {
    return parseDecimal<std::int32_t>(text);
}

} // namespace tarvik

// Text rules of NZB files: XML references as the reader resolves them, the second unescaping round
// that subjects and message-ids get, and the checks a conforming XML reader makes on text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Replaces the references "&lt;", "&gt;", "&amp;", "&quot;", "&apos;", "&#N;" and "&#xN;" by their
// characters (UTF-8). Other entity names, and character references to code points that are no
// characters, are kept as written.
std::string ExpandXmlReferences(std::string_view text);

// The second round on subjects and message-ids: "&quot;", "&lt;", "&gt;" and "&amp;", ignoring
// letter case, one pass each in that order.
std::string UnescapeNzbText(std::string_view text);

// Position of the first "&" that does not start a well-formed reference ("&Name;", "&#digits;",
// "&#xhex;").
std::optional<std::size_t> FindBareAmpersand(std::string_view text);

// Position of the first byte that is not part of a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are not).
std::optional<std::size_t> FindInvalidUtf8(std::string_view bytes);

// A decimal integer: an optional sign and one or more digits, nothing else, within the type's range.
std::optional<std::int64_t> ParseDecimal64(std::string_view text);
std::optional<std::int32_t> ParseDecimal32(std::string_view text);

} // namespace tarvik

// The text rules of NZB values: the second unescaping round and the checks of a conforming reader.
#include "nzb/NzbText.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// UnescapeNzbText replaces only "&quot;", "&lt;", "&gt;" and "&amp;", in any letter case.
// "&apos;", character references and "&nbsp;" pass through as written. Because "&amp;" is replaced
// last, "&AMP;quot;" ends as "&quot;".
TEST(NzbText, SecondRoundReplacesFourEntitiesIgnoringCaseInItsOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&QUOT;x&Quot;", "\"x\""},
        {"&lt;id&gt;", "<id>"},
        // "&amp;" goes last, so what it leaves is not read again.
        {"&amp;lt;", "&lt;"},
        {"&AMP;quot;", "&quot;"},
        {"&apos; &#38; &nbsp;", "&apos; &#38; &nbsp;"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(UnescapeNzbText(in), out) << in;
}

// ExpandXmlReferences resolves the five predefined entities and decimal or hex character
// references into UTF-8, so "&#233;" and "&#xE9;" both give C3 A9. A reference to 0 or to a
// surrogate, and any other name, stays as written. It makes one pass, so "&amp;amp;" gives
// "&amp;".
TEST(NzbText, ReferencesResolveLikeAnXmlReader) {
    const std::pair<std::string, std::string> cases[] = {
        {"a &lt;&gt;&amp;&quot;&apos; b", "a <>&\"' b"},
        {"&#233;&#xE9;", "\xc3\xa9\xc3\xa9"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        {"&#0; &#xD800; &nbsp; AT&T;", "&#0; &#xD800; &nbsp; AT&T;"},
        {"&amp;amp;", "&amp;"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ExpandXmlReferences(in), out) << in;
}

// FindBareAmpersand gives the index of the first "&" that does not open a complete reference, or
// nullopt. "&#;" and "&#x;" lack digits, "&1a;" starts with a digit, and the first "&amp" in "&amp
// &amp;" lacks its semicolon, so each of these gives 0.
TEST(NzbText, BareAmpersandsAreFound) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"a &amp; &#38; &#x26; &T; b", std::nullopt},
        {"Tom & Jerry", 4},
        {"x&y", 1},
        {"&#;", 0},
        {"&#x;", 0},
        {"&1a;", 0},
        {"ends &", 5},
        {"&amp &amp;", 0},
    };
    for (const auto& [in, at] : cases)
        EXPECT_EQ(FindBareAmpersand(in), at) << in;
}

// FindInvalidUtf8 gives the offset of the lead byte of the first bad sequence, such as 2 for the
// surrogate after "ab" and 8 for the "\xc3" cut short at the end.
TEST(NzbText, InvalidUtf8IsFound) {
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"plain ascii text that is longer than eight bytes", std::nullopt},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
        {"caf\xe9", 3},
        {"\xc0\x80", 0},         // overlong
        {"ab\xed\xa0\x80", 2},   // surrogate
        {"\xf4\x90\x80\x80", 0}, // beyond U+10FFFF
        {"abcdefgh\xc3", 8},     // cut short
    };
    for (const auto& [in, at] : cases)
        EXPECT_EQ(FindInvalidUtf8(in), at) << in;
}

TEST(NzbText, DecimalNumbers) {
    EXPECT_EQ(ParseDecimal64("1071674882"), 1071674882);
    EXPECT_EQ(ParseDecimal64("+7"), 7);
    EXPECT_EQ(ParseDecimal64("-7"), -7);
    EXPECT_EQ(ParseDecimal64("5000000000"), 5000000000);
    // ParseDecimal64 takes one optional sign and then only digits. Spaces, hex, a bare sign and
    // values past the 64-bit range give nullopt.
    for (const char* bad : {"", "+", "-", "+-1", " 1", "1 ", "1x", "0x10", "99999999999999999999"})
        EXPECT_EQ(ParseDecimal64(bad), std::nullopt) << bad;
    EXPECT_EQ(ParseDecimal32("2147483647"), 2147483647);
    // ParseDecimal32 stops at the 32-bit signed maximum, so one more gives nullopt.
    EXPECT_EQ(ParseDecimal32("2147483648"), std::nullopt);
}

} // namespace
} // namespace tarvik

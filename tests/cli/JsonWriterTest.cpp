// The JSON that scripts read from tarvik-cli: any bytes a queue or a search answer holds must come
// out as one valid JSON document in UTF-8.
#include "cli/JsonWriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvik::cli {
namespace {

TEST(JsonQuoted, EscapesWhatJsonForbidsAndReplacesIllFormedUtf8) {
    struct Case {
        const char* what;
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "abc.rar", R"("abc.rar")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"other control bytes", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"slash stays", "a/b", R"("a/b")"},
        {"two-byte UTF-8", "K\xC3\xB6nig", "\"K\xC3\xB6nig\""},
        {"three-byte UTF-8", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        {"four-byte UTF-8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"Latin-1 byte", "K\xF6nig", "\"K\xEF\xBF\xBDnig\""},
        {"lone continuation", "\x80", "\"\xEF\xBF\xBD\""},
        {"cut short at the end", "a\xC3", "\"a\xEF\xBF\xBD\""},
        {"cut short before ASCII", "\xE2\x82x", "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},
        {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"overlong three-byte", "\xE0\x80\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonQuoted(c.text), c.json) << c.what;
}

TEST(JsonWriter, PutsCommasBetweenMembersAndElementsAtEveryLevel) {
    std::ostringstream out;
    JsonWriter json(out);
    json.beginObject();
    json.member("name", "x");
    json.key("list");
    json.beginArray();
    json.beginObject();
    json.member("size", std::int64_t{-5});
    json.member("done", true);
    json.key("none");
    json.null();
    json.endObject();
    json.beginObject();
    json.endObject();
    json.value(3);
    json.endArray();
    json.key("empty");
    json.beginArray();
    json.endArray();
    json.endObject();
    EXPECT_EQ(out.str(), R"({"name":"x","list":[{"size":-5,"done":true,"none":null},{},3],"empty":[]})"
                         "\n");
}

} // namespace
} // namespace tarvik::cli

// JSON for scripts that read tarvik-cli's output: objects, arrays, strings and numbers written as
// they are produced, with the commas and quoting taken care of.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvik::cli {

// `text` as a JSON string with its quotes. Texts from NZB files and news servers may hold any
// bytes: control characters are escaped, valid UTF-8 passes through, and each ill-formed
// sequence becomes U+FFFD, so the output is always valid JSON in UTF-8.
std::string JsonQuoted(std::string_view text);

// Writes one JSON value to a stream. A member of an object is `key` followed by one value.
class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(bool flag);
    template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>) void value(Int number) {
        writeNumber(static_cast<std::int64_t>(number));
    }
    void null();

    // One member, for the common case.
    template <typename T> void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }

private:
    void beforeValue();
    void writeNumber(std::int64_t number);

    std::ostream& out_;
    std::vector<bool> firstInLevel_;
    bool afterKey_ = false;
};

} // namespace tarvik::cli

#include "cli/JsonWriter.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t validSequenceLength(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // shorter forms exist
        if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string JsonQuoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (std::size_t length = validSequenceLength(text.substr(i)); length > 0) {
                quoted.append(text.substr(i, length));
                i += length;
            } else {
                quoted.append(kReplacement);
                ++i;
            }
            continue;
        }
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '\b':
            quoted += "\\b";
            break;
        case '\f':
            quoted += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                quoted += "\\u00";
                quoted += kHex[c >> 4];
                quoted += kHex[c & 0x0F];
            } else {
                quoted += static_cast<char>(c);
            }
        }
        ++i;
    }
    quoted += '"';
    return quoted;
}

void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!firstInLevel_.empty()) {
        if (!firstInLevel_.back())
            out_ << ',';
        firstInLevel_.back() = false;
    }
}

void JsonWriter::beginObject() {
    beforeValue();
    out_ << '{';
    firstInLevel_.push_back(true);
}

void JsonWriter::endObject() {
    firstInLevel_.pop_back();
    out_ << '}';
    if (firstInLevel_.empty())
        out_ << '\n';
}

void JsonWriter::beginArray() {
    beforeValue();
    out_ << '[';
    firstInLevel_.push_back(true);
}

void JsonWriter::endArray() {
    firstInLevel_.pop_back();
    out_ << ']';
    if (firstInLevel_.empty())
        out_ << '\n';
}

void JsonWriter::key(std::string_view name) {
    beforeValue();
    out_ << JsonQuoted(name) << ':';
    afterKey_ = true;
}

void JsonWriter::value(std::string_view text) {
    beforeValue();
    out_ << JsonQuoted(text);
}

void JsonWriter::writeNumber(std::int64_t number) {
    beforeValue();
    out_ << number;
}

void JsonWriter::value(bool flag) {
    beforeValue();
    out_ << (flag ? "true" : "false");
}

void JsonWriter::null() {
    beforeValue();
    out_ << "null";
}

} // namespace tarvik::cli

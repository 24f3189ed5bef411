// Typed, named fields shared by the record layouts of the in-memory tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarvik {

enum class FieldType : std::uint8_t { Int32 = 1, Int64 = 2, Text = 3, Blob = 4 };

struct FieldInfo {
    std::string_view name;
    FieldType type;
    std::size_t size; // most bytes a text field keeps; 0 for the others
};

// The value of one field: integers of both widths as int64, text and blobs as bytes.
using FieldValue = std::variant<std::int64_t, std::string>;

// Index of the field with this exact name in `fields`, if any.
std::optional<std::size_t> FindField(std::span<const FieldInfo> fields, std::string_view name);

// Text longer than the field's size is cut to it, never inside a UTF-8 sequence.
std::string FitText(std::string text, std::size_t size);

} // namespace tarvik

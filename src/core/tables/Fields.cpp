#include "core/tables/Fields.h"

namespace tarvik {

std::optional<std::size_t> FindField(std::span<const FieldInfo> fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name)
            return i;
    return std::nullopt;
}

std::string FitText(std::string text, std::size_t size) {
    if (size == 0 || text.size() <= size)
        return text;
    std::size_t cut = size;
    // Step back over continuation bytes so that a multi-byte character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

} // namespace tarvik

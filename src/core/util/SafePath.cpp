#include "core/util/SafePath.h"

#include "core/tables/Fields.h"

namespace tarvik {

std::string SafePathComponent(std::string_view name) {
    std::string safe;
    safe.reserve(name.size());
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        bool forbidden = c == '/' || c == '\\' || byte < 32 || byte == 127;
        safe.push_back(forbidden ? '_' : c);
    }
    safe = FitText(std::move(safe), 255);
    if (safe.empty() || safe == "." || safe == "..")
        return "_";
    return safe;
}

} // namespace tarvik

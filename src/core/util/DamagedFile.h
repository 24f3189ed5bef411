// A file that came in with articles missing for good is kept under its name and this suffix, at
// its full length with holes where the missing articles belong: a repair can fill them in, and
// nobody takes it for the whole file.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvik {

inline constexpr std::string_view kDamagedSuffix = ".damaged";

inline std::filesystem::path DamagedPathOf(const std::filesystem::path& file) {
    auto damaged = file;
    damaged += kDamagedSuffix;
    return damaged;
}

} // namespace tarvik

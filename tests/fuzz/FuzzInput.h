// Helpers shared by the fuzz targets: reading choices out of the front of the input, and a private
// temporary folder that a target can fill and check between runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::fuzz {

// Takes bytes from the front of the fuzz input; past the end every read gives zero or nothing, so a
// target never has to check lengths before it decides.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : bytes_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte() {
        if (bytes_.empty())
            return 0;
        auto b = static_cast<std::uint8_t>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
    std::string_view take(std::size_t count) {
        count = std::min(count, bytes_.size());
        auto part = bytes_.substr(0, count);
        bytes_.remove_prefix(count);
        return part;
    }
    std::string_view rest() { return take(bytes_.size()); }
    bool empty() const { return bytes_.empty(); }
    std::size_t left() const { return bytes_.size(); }

private:
    std::string_view bytes_;
};

// A folder of its own for the life of the fuzzing process, under TMPDIR; removed when the
// process exits normally (a crash leaves it for a look).
inline const std::filesystem::path& FuzzRoot() {
    // Never destroyed, so that the exit handler can still use it.
    static const std::filesystem::path* root = [] {
        auto base = std::filesystem::temp_directory_path() / "tarvik-fuzz-XXXXXX";
        std::string pattern = base.string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(FuzzRoot(), ignored);
        });
        return new std::filesystem::path(pattern);
    }();
    return *root;
}

// Empties the folder, keeping the folder itself.
inline void EmptyFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

// Every path under `root`, the folders included, relative to it.
inline std::vector<std::filesystem::path> ListTree(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        found.push_back(std::filesystem::relative(it->path(), root, ignored));
    return found;
}

} // namespace tarvik::fuzz

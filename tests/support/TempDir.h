// A fresh folder under the system's temporary folder, removed with everything in it at the end of
// the test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvik::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes a file below the folder (creating sub-folders) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// Reads a whole file; an empty string when it does not exist.
std::string ReadFileOrEmpty(const std::filesystem::path& path);

} // namespace tarvik::test

// A profile-style INI file ("[Section]" lines followed by "key=value" lines) that changes only the
// values it is asked to change and keeps every other byte of the file as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

class IniFile {
public:
    // An empty file; lines added to it end in LF.
    IniFile() = default;

    // Takes LF or CRLF lines. Lines that are neither a section nor a key of a section (comments,
    // blank lines, text before the first section) are kept as they are.
    static IniFile Parse(std::string_view text);

    // Reads and parses the file; a file that does not exist reads as an empty one. Throws FileError
    // when the file exists but cannot be read.
    static IniFile Load(const std::filesystem::path& path);

    // The value of the first matching key of the section, without surrounding blanks; sections and
    // keys match ignoring ASCII case. std::nullopt when there is no such key.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

    // Replaces the value of an existing key in its own line. A new key goes after the last key line
    // of its section, a new section to the end of the file. Throws std::invalid_argument for a
    // value holding a line break or a NUL, which would change the shape of the file.
    void setValue(std::string_view section, std::string_view key, std::string_view value);

    // The whole file as it would be written.
    std::string text() const;

    // Writes the file atomically, readable and writable by its owner only.
    void save(const std::filesystem::path& path) const;

private:
    struct Line {
        std::string content; // without its line ending
        std::string ending;  // "\n", "\r\n", or empty for a last line without one
    };

    // Index of the line holding the first matching key, if any.
    std::optional<std::size_t> findKey(std::string_view section, std::string_view key) const;
    // Index of the first matching section line, if any.
    std::optional<std::size_t> findSection(std::string_view section) const;
    void insertLine(std::size_t index, std::string content);

    std::vector<Line> lines_;
    std::string newLine_ = "\n";
};

} // namespace tarvik

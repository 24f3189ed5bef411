#include "core/settings/IniFile.h"

#include "core/util/FileIo.h"

#include <ios>
#include <stdexcept>
#include <system_error>

namespace tarvik {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr mode_t kOwnerOnly = 0600;

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// The name of a "[name]" line, or std::nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view content) {
    if (content.starts_with(kByteOrderMark))
        content.remove_prefix(kByteOrderMark.size());
    auto text = trim(content);
    if (!text.starts_with('['))
        return std::nullopt;
    auto close = text.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trim(text.substr(1, close - 1));
}

// The key of a "key=value" line, or std::nullopt for a line without "=".
std::optional<std::string_view> keyName(std::string_view content) {
    auto equals = content.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    return trim(content.substr(0, equals));
}

bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void checkName(std::string_view name, std::string_view forbidden, const char* what) {
    if (trim(name).empty() || trim(name) != name || holdsLineBreakOrNul(name) ||
        name.find_first_of(forbidden) != std::string_view::npos)
        throw std::invalid_argument(std::string("Invalid INI ") + what + " name \"" + std::string(name) +
                                    "\"");
}

} // namespace

IniFile IniFile::Parse(std::string_view text) {
    IniFile file;
    bool styleKnown = false;
    while (!text.empty()) {
        Line line;
        auto end = text.find('\n');
        if (end == std::string_view::npos) {
            line.content = text;
            text = {};
        } else {
            auto content = text.substr(0, end);
            bool crlf = content.ends_with('\r');
            if (crlf)
                content.remove_suffix(1);
            line.content = content;
            line.ending = crlf ? "\r\n" : "\n";
            if (!styleKnown) {
                file.newLine_ = line.ending;
                styleKnown = true;
            }
            text.remove_prefix(end + 1);
        }
        file.lines_.push_back(std::move(line));
    }
    return file;
}

IniFile IniFile::Load(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::status(path, error).type() == std::filesystem::file_type::not_found)
        return IniFile();
    try {
        return Parse(ReadWholeFile(path));
    } catch (const std::ios_base::failure& failure) {
        // A read error (a folder in place of the file, a bad disk) surfaces from the stream buffer.
        throw FileError("Cannot read \"" + path.string() + "\": " + failure.what());
    }
}

std::optional<std::size_t> IniFile::findSection(std::string_view section) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        auto name = sectionName(lines_[i].content);
        if (name && equalsIgnoringCase(*name, section))
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> IniFile::findKey(std::string_view section, std::string_view key) const {
    bool inSection = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const auto& content = lines_[i].content;
        if (auto name = sectionName(content)) {
            inSection = equalsIgnoringCase(*name, section);
            continue;
        }
        if (!inSection)
            continue;
        auto name = keyName(content);
        if (name && equalsIgnoringCase(*name, key))
            return i;
    }
    return std::nullopt;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
    auto index = findKey(section, key);
    if (!index)
        return std::nullopt;
    std::string_view content = lines_[*index].content;
    return std::string(trim(content.substr(content.find('=') + 1)));
}

void IniFile::insertLine(std::size_t index, std::string content) {
    // A last line without a line ending gets one, or the new line would run into it.
    if (index > 0 && lines_[index - 1].ending.empty())
        lines_[index - 1].ending = newLine_;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), Line{std::move(content), newLine_});
}

void IniFile::setValue(std::string_view section, std::string_view key, std::string_view value) {
    checkName(section, "[]", "section");
    checkName(key, "=[", "key");
    if (holdsLineBreakOrNul(value))
        throw std::invalid_argument("The value of INI key \"" + std::string(key) +
                                    "\" holds a line break or a NUL character");

    if (auto index = findKey(section, key)) {
        auto& content = lines_[*index].content;
        auto equals = content.find('=');
        if (trim(std::string_view(content).substr(equals + 1)) == value)
            return;
        // Keep the key as it is spelt and any blanks between "=" and the value.
        auto valueStart = content.find_first_not_of(kBlanks, equals + 1);
        if (valueStart == std::string::npos || value.empty())
            valueStart = equals + 1;
        content = content.substr(0, valueStart) + std::string(value);
        return;
    }

    std::string keyLine = std::string(key) + "=" + std::string(value);
    auto sectionLine = findSection(section);
    if (!sectionLine) {
        std::string header = "[";
        header.append(section).append("]");
        insertLine(lines_.size(), std::move(header));
        insertLine(lines_.size(), std::move(keyLine));
        return;
    }
    std::size_t after = *sectionLine;
    for (std::size_t i = *sectionLine + 1; i < lines_.size() && !sectionName(lines_[i].content); ++i) {
        if (keyName(lines_[i].content))
            after = i;
    }
    insertLine(after + 1, std::move(keyLine));
}

std::string IniFile::text() const {
    std::string text;
    for (const auto& line : lines_) {
        text += line.content;
        text += line.ending;
    }
    return text;
}

void IniFile::save(const std::filesystem::path& path) const {
    WriteFileAtomically(path, text(), kOwnerOnly);
}

} // namespace tarvik

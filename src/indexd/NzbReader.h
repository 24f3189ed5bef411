// Reads an NZB file into the posted files the service indexes, checking every value that later
// reaches an answer: message-ids, group names and texts.
#pragma once

#include "indexd/PostedFile.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::indexd {

// The NZB as a whole cannot be read (not XML, no <nzb> root, unreadable file).
class NzbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NzbReadResult {
    std::vector<PostedFile> files;     // segments sorted by number, ties in file order
    std::vector<std::string> rejected; // one message per <file> that cannot be indexed
};

NzbReadResult ReadNzb(std::string_view xml);
NzbReadResult ReadNzbFile(const std::filesystem::path& path);

// Limits of the texts the service keeps.
inline constexpr std::size_t kMaxSubjectBytes = 1000;
inline constexpr std::size_t kMaxPosterBytes = 250;
inline constexpr std::size_t kMaxGroupBytes = 250;
inline constexpr std::size_t kMaxMessageIdBytes = 250;

// A message-id without angle brackets: 1 to kMaxMessageIdBytes printable ASCII bytes, no space,
// no "<" or ">".
inline bool IsValidMessageId(std::string_view id) {
    if (id.empty() || id.size() > kMaxMessageIdBytes)
        return false;
    for (char c : id) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '<' || c == '>')
            return false;
    }
    return true;
}

// A newsgroup name: 1 to kMaxGroupBytes bytes of letters, digits and "+-._".
inline bool IsValidGroupName(std::string_view name) {
    if (name.empty() || name.size() > kMaxGroupBytes)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

} // namespace tarvik::indexd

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
bool IsValidMessageId(std::string_view id);
// A newsgroup name: 1 to kMaxGroupBytes bytes of letters, digits and "+-._".
bool IsValidGroupName(std::string_view name);

} // namespace tarvik::indexd

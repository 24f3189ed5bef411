// Names that come from outside (message-ids, newsgroups, posted file names, identifiers) become
// single path components, so that no such name can reach outside the folder it is meant for.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Replaces path separators, NUL and control characters by "_"; "", "." and ".." become "_";
// the result is at most 255 bytes, as file systems allow.
std::string SafePathComponent(std::string_view name);

} // namespace tarvik

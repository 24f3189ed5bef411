// The search request: the search words in the URL form the index service expects.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// Letters, digits and !$'()*-.@_ stay, a space becomes "+", every other byte "%XX" (upper-case
// hex). The text ends at its first NUL byte.
std::string EncodeSearchWords(std::string_view text);

// "/members/msgsearch.php?search=" followed by the encoded words.
std::string SearchRequestPath(std::string_view text);

// The path of the account check.
inline constexpr std::string_view kAccountCheckPath = "/members/msgsearch.php";

} // namespace tarvik

// The search words in the URL form the service expects.
#include "search/SearchRequest.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(SearchRequest, WordsAreWrittenInTheServicesUrlForm) {
    const struct {
        std::string words;
        std::string path;
    } cases[] = {
        {"linux iso", "/members/msgsearch.php?search=linux+iso"},
        {"a+b (2004)", "/members/msgsearch.php?search=a%2Bb+(2004)"},
        {"a/b&c=d", "/members/msgsearch.php?search=a%2Fb%26c%3Dd"},
        {std::string(1, static_cast<char>(233)), "/members/msgsearch.php?search=%E9"},
        {"  linux iso  ", "/members/msgsearch.php?search=++linux+iso++"},
        {"!$'()*-.@_", "/members/msgsearch.php?search=!$'()*-.@_"},
        {"#%~\t\"", "/members/msgsearch.php?search=%23%25%7E%09%22"},
        {std::string("ab\0cd", 5), "/members/msgsearch.php?search=ab"},
        {"", "/members/msgsearch.php?search="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchRequestPath(c.words), c.path) << c.words;
}

} // namespace
} // namespace tarvik

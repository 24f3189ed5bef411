/*
 * Checks that SafePathComponent turns any name from outside into one safe path component. Path
 * separators, NUL and line breaks become underscores, and the names ".", ".." and the empty name
 * become a single underscore. Dotted group names and angle-bracketed IDs pass unchanged.
 */
#include "core/util/SafePath.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(SafePathComponent, NamesFromOutsideStayOneComponent) {
    struct Case {
        std::string in, out;
    };
    for (const auto& [in, out] : std::vector<Case>{{"file.bin", "file.bin"},
                                                   {"../../etc/passwd", ".._.._etc_passwd"},
                                                   {"/abs", "_abs"},
                                                   {"a\\b", "a_b"},
                                                   {"..", "_"},
                                                   {".", "_"},
                                                   {"", "_"},
                                                   {std::string("a\0b\n", 4), "a_b_"},
                                                   {"alt.binaries.x", "alt.binaries.x"},
                                                   {"<abc@def>", "<abc@def>"}})
        EXPECT_EQ(SafePathComponent(in), out) << in;
    // A 300-character name comes back cut to 255 characters, so the length cap is checked apart
    // from the character rules.
    EXPECT_EQ(SafePathComponent(std::string(300, 'a')).size(), 255u);
}

} // namespace
} // namespace tarvik

#include "decoding/UuLine.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(UuLineTest, DecodesTheFormatsLines) {
    struct Case {
        const char* line;
        std::string bytes;
    };
    const Case cases[] = {
        {"#0V%T", "Cat"},
        {"%2&5L;&\\`", "Hello"}, // the last group carries one byte that is not kept
        {"%2&5L;&\\", "Hello"},  // its last character is not needed
        {"`", ""},               // "`" means 0
        {" ", ""},               // so does a blank
        {"!@```", std::string(1, '\x80')},
        {"$`!``````", std::string("\x00\x10\x00\x00", 4)},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        EXPECT_TRUE(DecodeUuLine(c.line, out)) << c.line;
        EXPECT_EQ(out, "x" + c.bytes) << c.line;
    }
}

TEST(UuLineTest, ALineTooShortForItsCountFails) {
    std::string out;
    EXPECT_FALSE(DecodeUuLine("M0V%T", out)); // 45 bytes promised, 3 given
    EXPECT_FALSE(DecodeUuLine("#0V", out));   // 3 bytes need 4 characters
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace tarvik

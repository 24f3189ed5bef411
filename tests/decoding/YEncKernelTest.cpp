/*
 * Checks every decode path the build supports against the yEnc byte rule in three ways: a table of
 * hand-made cases, random inputs compared with the scalar path, and a round trip through an
 * encoder. DecodeWith runs one path over a string and returns the bytes written, the step result
 * and the escape flag as the call left it. The suite is instantiated once per path in
 * SupportedYEncDecodePaths and named by YEncDecodePathName.
 */
#include "decoding/YEncKernel.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace tarvik {
namespace {

using namespace std::string_literals;

// Outcome of one decode call; escapePending is the flag after DecodeYEncBytes has updated it, so a
// trailing '=' shows up here as true.
struct Decoded {
    std::string bytes;
    YEncDecodeStep step;
    bool escapePending;
};

Decoded DecodeWith(YEncDecodePath path, std::string_view input, bool escapePending = false) {
    // The buffer is the input size plus kYEncOutputSlack, since no case yields more output bytes
    // than input bytes.
    std::vector<std::uint8_t> out(input.size() + kYEncOutputSlack);
    auto step = DecodeYEncBytes(path, reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                                out.data(), escapePending);
    // Only the first step.written bytes are kept, so whatever else lies in the buffer is never
    // compared.
    return {std::string(reinterpret_cast<const char*>(out.data()), step.written), step, escapePending};
}

class YEncKernelTest : public ::testing::TestWithParam<YEncDecodePath> {};

// One expectation for the table. escapeBefore is the flag passed in, keyword says whether decoding
// stopped at a keyword line, consumed counts the input bytes used, and escapeAfter is the flag
// left behind.
struct KernelCase {
    const char* what;
    std::string input;
    bool escapeBefore;
    std::string output;
    bool keyword;
    std::size_t consumed;
    bool escapeAfter;
};

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

// Worked numbers: '}' is 125, and 125 - 64 - 42 = 19 = 0x13. '@' is 64, and 64 - 64 - 42 = -42,
// which wraps to 214 = 0xD6. In "kk=ybegin" decoding stops before the 'y', having consumed the
// '=', so consumed is 3 and no escape is left pending.
TEST_P(YEncKernelTest, FollowsTheByteRule) {
    // 'k' decodes to 'A' (107 - 42 = 65); placing specials at block edges of 16, 32 and 64 bytes.
    const KernelCase cases[] = {
        {"plain", "k*", false, "A\0"s, false, 2, false},
        {"escape }", "=}", false, "\x13"s, false, 2, false},
        {"escape wraps below 0", "=@", false, "\xD6"s, false, 2, false},
        {"CR and LF dropped", "k\r\nk\nk\r", false, "AAA", false, 7, false},
        {"escape kept across CR LF", "=\r\n}", false, "\x13"s, false, 4, false},
        {"escape pending at the end", "kk=", false, "AA", false, 3, true},
        {"escape from before", "}k", true,
         "\x13"
         "A"s,
         false, 2, false},
        {"double equals", "==}", false, "\x13"s, false, 3, false},
        {"keyword stops at y", "kk=ybegin", false, "AA", true, 3, false},
        {"keyword after an escape from before", "y", true, "", true, 0, false},
        {"plain y is data", "y", false, "O", false, 1, false},
        {"special at byte 15", Repeat('k', 15) + "=}" + Repeat('k', 80), false,
         Repeat('A', 15) + "\x13" + Repeat('A', 80), false, 97, false},
        {"special at byte 31", Repeat('k', 31) + "=}" + Repeat('k', 80), false,
         Repeat('A', 31) + "\x13" + Repeat('A', 80), false, 113, false},
        {"special at byte 63", Repeat('k', 63) + "=}" + Repeat('k', 80), false,
         Repeat('A', 63) + "\x13" + Repeat('A', 80), false, 145, false},
        {"escape over a line break at a block edge", Repeat('k', 63) + "=\r\n}" + Repeat('k', 70), false,
         Repeat('A', 63) + "\x13" + Repeat('A', 70), false, 137, false},
        {"keyword deep in a block", Repeat('k', 100) + "\r\n=yend size=1", false, Repeat('A', 100), true, 103,
         false},
        {"line ends every 128 bytes", Repeat('k', 128) + "\r\n" + Repeat('k', 128) + "\r\n", false,
         Repeat('A', 256), false, 260, false},
    };
    for (const auto& c : cases) {
        Decoded got = DecodeWith(GetParam(), c.input, c.escapeBefore);
        EXPECT_EQ(got.bytes, c.output) << c.what;
        EXPECT_EQ(got.step.keyword, c.keyword) << c.what;
        EXPECT_EQ(got.step.consumed, c.consumed) << c.what;
        EXPECT_EQ(got.escapePending, c.escapeAfter) << c.what;
    }
}

// Random inputs, dense with the bytes that matter, against the one-byte-at-a-time path.
TEST_P(YEncKernelTest, AgreesWithTheScalarPathOnRandomInput) {
    // The fixed seed makes every failing round reproducible from its number.
    std::mt19937 generator(11);
    // '=' appears twice so escapes come up more often than the other specials; all eight entries
    // are reachable by the modulo 8 below.
    const char specials[] = {'=', '\r', '\n', 'y', '=', '}', '@', '\0'};
    for (int round = 0; round < 20000; ++round) {
        // Sizes run from 0 to 299, so empty input is covered.
        std::size_t size = generator() % 300;
        // Each byte has a one in density chance, from 1/2 to 1/31, of being a special.
        int density = 2 + static_cast<int>(generator() % 30);
        std::string input(size, '\0');
        for (auto& byte : input)
            byte = static_cast<int>(generator() % density) == 0 ? specials[generator() % 8]
                                                                : static_cast<char>(generator());
        // A quarter of the rounds start with an escape carried over from the previous call.
        bool escape = generator() % 4 == 0;
        // The scalar path is the reference; when the parameter is Scalar itself, this round
        // compares the path with itself.
        Decoded expected = DecodeWith(YEncDecodePath::Scalar, input, escape);
        Decoded got = DecodeWith(GetParam(), input, escape);
        // ASSERT stops at the first round that differs, so only one mismatch is reported.
        ASSERT_EQ(got.bytes, expected.bytes) << "round " << round;
        ASSERT_EQ(got.step.consumed, expected.step.consumed) << "round " << round;
        ASSERT_EQ(got.step.keyword, expected.step.keyword) << "round " << round;
        ASSERT_EQ(got.escapePending, expected.escapePending) << "round " << round;
    }
}

// 100000 random bytes from seed 12, encoded into lines and decoded in a single call, must come
// back exactly and without a keyword stop.
TEST_P(YEncKernelTest, DecodesWhatAnEncoderMade) {
    std::string data = test::RandomBytes(100'000, 12);
    Decoded got = DecodeWith(GetParam(), test::EncodeYEncLines(data));
    EXPECT_FALSE(got.step.keyword);
    EXPECT_TRUE(got.bytes == data);
}

std::string PathName(const ::testing::TestParamInfo<YEncDecodePath>& info) {
    return YEncDecodePathName(info.param);
}

// One instance per path the running build supports, so paths that are not available are never run.
INSTANTIATE_TEST_SUITE_P(EverySupportedPath, YEncKernelTest,
                         ::testing::ValuesIn(SupportedYEncDecodePaths().begin(),
                                             SupportedYEncDecodePaths().end()),
                         PathName);

} // namespace
} // namespace tarvik

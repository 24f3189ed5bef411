#include "core/FileIo.h"
#include "decoding/PostMaker.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using test::ReadFileOrEmpty;
using test::RunCli;

class CliDecodeTest : public ::testing::Test {
protected:
    std::vector<std::string> post(std::string_view name, const std::string& data, std::string_view folder,
                                  std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"sabyenc", dir.write("source/" + std::string(name), data).string(),
                                         (dir / folder).string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<std::string> parts;
        for (const auto& part : test::MakePosts(args))
            parts.push_back(part.string());
        return parts;
    }

    std::vector<std::string> decodeArgs(const std::vector<std::string>& parts) const {
        std::vector<std::string> args = {"decode", "-o", (dir / "out").string()};
        args.insert(args.end(), parts.begin(), parts.end());
        return args;
    }

    test::TempDir dir;
};

TEST_F(CliDecodeTest, PartsOfAnIndependentEncoderInAnyOrderGiveTheOriginal) {
    std::string data = test::RandomBytes(350'000, 51);
    auto parts = post("holiday.mkv", data, "parts", {"--part-size", "100000"});
    ASSERT_EQ(parts.size(), 4u);
    auto result = RunCli(decodeArgs({parts[3], parts[1], parts[0], parts[2]}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tholiday.mkv\n");
    EXPECT_TRUE(ReadFileOrEmpty(dir / "out" / "holiday.mkv") == data);
}

TEST_F(CliDecodeTest, DamageAndGapsAreReportedWithExitCodeOne) {
    std::string data = test::RandomBytes(300'000, 52);
    auto parts = post("bad.bin", data, "parts", {"--part-size", "100000"});
    std::string second = ReadFileOrEmpty(parts[1]);
    std::size_t at = second.find("\r\n", second.find("=ypart")) + 777;
    while (second[at] == '=' || second[at - 1] == '=' || second[at] == '\r' || second[at] == '\n')
        ++at;
    second[at] = second[at] == 'A' ? 'B' : 'A';
    auto damaged = dir.write("damaged.tmp", second).string();

    auto result = RunCli(decodeArgs({parts[0], damaged, parts[2]}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Corrupt - Bad CRC in part 2\tbad.bin\n");

    result = RunCli(decodeArgs({parts[0], parts[2]}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Corrupt - Incomplete file\tbad.bin\n");
}

TEST_F(CliDecodeTest, OneLinePerOutputFile) {
    auto first = post("one.bin", test::RandomBytes(1000, 53), "a");
    auto second = post("two.bin", test::RandomBytes(1000, 54), "b");
    auto both = dir.write("both.tmp", ReadFileOrEmpty(first[0]) + ReadFileOrEmpty(second[0])).string();
    auto result = RunCli(decodeArgs({both}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tone.bin\nComplete\ttwo.bin\n");
}

TEST_F(CliDecodeTest, UuAndTextParts) {
    auto uu = dir.write("uu.tmp", "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n").string();
    auto result = RunCli(decodeArgs({uu}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tcat.txt\n");
    EXPECT_EQ(ReadFileOrEmpty(dir / "out" / "cat.txt"), "Cat");

    auto text = dir.write("note@example.tmp", "Just words.\r\n").string();
    result = RunCli(decodeArgs({text}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tnote@example.TXT\n");
}

TEST_F(CliDecodeTest, UsageAndFileErrorsExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"decode"}, "give one or more part files"},
        {{"decode", "-o"}, "-o needs a folder"},
        {{"decode", (dir / "missing.tmp").string()}, "missing.tmp"},
    };
    for (const auto& c : cases) {
        auto result = RunCli(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

} // namespace
} // namespace tarvik

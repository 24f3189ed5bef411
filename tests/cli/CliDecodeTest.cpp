/*
 * Runs the CLI's decode command as a separate program through RunCli and checks what a user would
 * see: one "Status<TAB>name" line per output file on standard output, the exit code, and the
 * decoded file under out/. The fixture's post writes the source bytes under source/, has
 * test::MakePosts encode them into part files in a named folder, and returns those part paths.
 * decodeArgs then puts "decode -o <temp>/out" in front of any list of part paths. Exit code 0
 * means complete, 1 means a corrupt or incomplete file, and 2 means a usage or file error.
 */
#include "core/util/FileIo.h"
#include "decoding/FileSizeGuard.h"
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
        // The argument list handed to MakePosts is the leading "sabyenc" as it stands, then the
        // source file just written, then the target folder. Any extra options, such as
        // --part-size, follow these.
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
    // 350,000 bytes cut at 100,000 per part gives three full parts and one of 50,000, so four
    // parts.
    ASSERT_EQ(parts.size(), 4u);
    // Shuffling the parts to 3, 1, 0, 2 checks that decoding does not depend on the order the
    // files are given in.
    auto result = RunCli(decodeArgs({parts[3], parts[1], parts[0], parts[2]}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tholiday.mkv\n");
    EXPECT_TRUE(ReadFileOrEmpty(dir / "out" / "holiday.mkv") == data);
}

TEST_F(CliDecodeTest, DamageAndGapsAreReportedWithExitCodeOne) {
    std::string data = test::RandomBytes(300'000, 52);
    auto parts = post("bad.bin", data, "parts", {"--part-size", "100000"});
    std::string second = ReadFileOrEmpty(parts[1]);
    // This skips to the end of the =ypart line, where the encoded data of the second part begins,
    // then goes 777 bytes into that data.
    std::size_t at = second.find("\r\n", second.find("=ypart")) + 777;
    // Moves off escape characters, the byte an escape covers, and line ends. The flipped byte is
    // then plain data, so the damage changes the decoded content and the part's CRC, not the yEnc
    // framing.
    while (second[at] == '=' || second[at - 1] == '=' || second[at] == '\r' || second[at] == '\n')
        ++at;
    // Swapping between A and B guarantees the byte really changes.
    second[at] = second[at] == 'A' ? 'B' : 'A';
    auto damaged = dir.write("damaged.tmp", second).string();

    auto result = RunCli(decodeArgs({parts[0], damaged, parts[2]}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Corrupt - Bad CRC in part 2\tbad.bin\n");

    // Leaving the middle part out entirely is reported as an incomplete file rather than a CRC
    // error.
    result = RunCli(decodeArgs({parts[0], parts[2]}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "Corrupt - Incomplete file\tbad.bin\n");
}

TEST_F(CliDecodeTest, OneLinePerOutputFile) {
    auto first = post("one.bin", test::RandomBytes(1000, 53), "a");
    auto second = post("two.bin", test::RandomBytes(1000, 54), "b");
    // Two single-part articles are joined into one input file; decode must find both and print a
    // line for each, in order.
    auto both = dir.write("both.tmp", ReadFileOrEmpty(first[0]) + ReadFileOrEmpty(second[0])).string();
    auto result = RunCli(decodeArgs({both}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tone.bin\nComplete\ttwo.bin\n");
}

// Articles whose keyword lines and data disagree, as a check from outside sees them: the Status
// line, the exit code and how large the output file became.
TEST_F(CliDecodeTest, ArticlesThatContradictTheirKeywordLines) {
    test::FileSizeGuard guard(64 << 20);
    const std::string hello = test::EncodeYEncLines("hello");
    const std::string helloCrc = "3610a686"; // CRC-32 of "hello"
    struct Case {
        const char* what;
        std::string article;
        std::string out;
        int exitCode;
        std::uintmax_t written;
    };
    const Case cases[] = {
        {"single part whose CRC is given as pcrc32",
         "=ybegin line=128 size=5 name=a.bin\r\n" + hello + "=yend size=5 pcrc32=" + helloCrc + "\r\n",
         "Complete\ta.bin\n", 0, 5},
        {"part placed 1 TiB past its 5-byte file",
         "=ybegin part=1 total=1 line=128 size=5 name=a.bin\r\n=ypart begin=1099511627777 "
         "end=1099511627781\r\n" +
             hello + "=yend size=5 part=1 pcrc32=" + helloCrc + "\r\n",
         "Corrupt - Invalid part length\ta.bin\n", 1, 0},
        {"16-digit pcrc32 whose low 32 bits do not match",
         "=ybegin part=1 total=1 line=128 size=5 name=a.bin\r\n=ypart begin=1 end=5\r\n" + hello +
             "=yend size=5 part=1 pcrc32=ffffffffa95d3e50\r\n",
         "Corrupt - Bad CRC in part 1\ta.bin\n", 1, 5},
        {"single part shorter than its size",
         "=ybegin line=128 size=6 name=a.bin\r\n" + hello + "=yend size=6 crc32=" + helloCrc + "\r\n",
         "Corrupt - Invalid file size\ta.bin\n", 1, 5},
    };
    for (const auto& c : cases) {
        // Clearing out/ lets file_size measure only what this case wrote.
        std::filesystem::remove_all(dir / "out");
        // Every case overwrites the same article.tmp.
        auto result = RunCli(decodeArgs({dir.write("article.tmp", c.article).string()}));
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.what;
        std::error_code error;
        // The error_code overload returns -1 as uintmax_t when a.bin is missing. So an expected
        // size of 0 means a.bin must exist and be empty.
        EXPECT_EQ(std::filesystem::file_size(dir / "out" / "a.bin", error), c.written) << c.what;
    }
}

TEST_F(CliDecodeTest, UuAndTextParts) {
    auto uu = dir.write("uu.tmp", "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n").string();
    auto result = RunCli(decodeArgs({uu}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Complete\tcat.txt\n");
    EXPECT_EQ(ReadFileOrEmpty(dir / "out" / "cat.txt"), "Cat");

    // A file with no encoding at all is still reported Complete, under the input's name with its
    // extension replaced by an upper-case TXT.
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

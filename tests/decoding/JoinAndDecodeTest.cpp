/*
 * Runs JoinAndDecode on posts built by the MakePosts helper and on hand-written parts, once for
 * each yEnc decode path the processor supports. A run takes part files in the given order, writes
 * into the group folder of a temporary directory and returns a result with a final status,
 * filename, progress and one report per output file. The tests cover part order, missing and
 * damaged parts, unsafe posted names, UU modes and markers, plain text, stop and keep-alive
 * callbacks, thrown failures and a full disk.
 */
#include "decoding/JoinAndDecode.h"
#include "core/tables/Records.h"
#include "core/util/FileIo.h"
#include "decoding/PostMaker.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvik {

// Lets gtest print a JoinDecodeReport in failure messages. It sits directly in tarvik rather than
// the unnamed namespace so that argument-dependent lookup finds it.
void PrintTo(const JoinDecodeReport& report, std::ostream* out) {
    *out << "{" << report.Status << ", " << report.Filename << "}";
}

namespace {

using Parts = std::vector<std::filesystem::path>;
using test::MakePosts;
using test::ReadFileOrEmpty;

// Every test runs on each yEnc decode path this processor has, the scalar one included.
class JoinAndDecodeTest : public ::testing::TestWithParam<YEncDecodePath> {
protected:
    // The fixture is built per parameter, so every run() in a test uses that test's decode path.
    JoinAndDecodeTest() { options.DecodePath = GetParam(); }

    std::filesystem::path source(std::string_view name, const std::string& bytes) const {
        return dir.write("source/" + std::string(name), bytes);
    }
    std::filesystem::path out() const { return dir / "group"; }
    std::string output(std::string_view name) const { return ReadFileOrEmpty(out() / name); }

    // Every call decodes into the same group folder. Tests that run more than once clear it first
    // wherever earlier output could change what is checked.
    JoinDecodeResult run(const Parts& parts) { return JoinAndDecode(parts, out(), options); }

    static JoinDecodeReport Report(std::string status, std::string filename) {
        return {std::move(status), std::move(filename)};
    }
    // A finished result must carry progress at ProgressComplete, which sets it apart from the
    // empty case, where progress has no value at all.
    static void ExpectFinal(const JoinDecodeResult& result, std::string_view status,
                            std::string_view filename) {
        EXPECT_TRUE(result.Finished);
        EXPECT_EQ(result.Status, status);
        EXPECT_EQ(result.Filename, filename);
        EXPECT_EQ(result.Progress, ProgressComplete);
    }

    test::TempDir dir;
    JoinDecodeOptions options;
};

TEST_P(JoinAndDecodeTest, SabyencPostInAnyPartOrderComesOutWhole) {
    std::string data = test::RandomBytes(450'000, 31);
    Parts parts =
        MakePosts({"sabyenc", source("movie.mkv", data), (dir / "parts").string(), "--part-size", "100000"});
    // 450000 bytes at 100000 a part give four full parts and one of 50000.
    ASSERT_EQ(parts.size(), 5u);
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
    for (const auto& order : orders) {
        // Cleared so that each order writes a fresh file and a leftover from the previous order
        // cannot pass the comparison.
        std::filesystem::remove_all(out());
        Parts given;
        for (int index : order)
            given.push_back(parts[index]);
        JoinDecodeResult result = run(given);
        ExpectFinal(result, "Complete", "movie.mkv");
        EXPECT_EQ(result.Reports, (std::vector<JoinDecodeReport>{Report("Complete", "movie.mkv")}));
        EXPECT_TRUE(output("movie.mkv") == data) << "order starting with part " << order[0] + 1;
    }
}

TEST_P(JoinAndDecodeTest, UuenviewYEncPostComesOutWhole) {
    std::string data = test::RandomBytes(120'000, 32);
    Parts parts =
        MakePosts({"uuenview-yenc", source("disk.iso", data), (dir / "parts").string(), "--lines", "300"});
    ASSERT_GT(parts.size(), 2u);
    // Moves the first part to the end, so the parts are not given in posting order.
    std::rotate(parts.begin(), parts.begin() + 1, parts.end());
    ExpectFinal(run(parts), "Complete", "disk.iso");
    EXPECT_TRUE(output("disk.iso") == data);
}

TEST_P(JoinAndDecodeTest, SinglePartAfterSomeText) {
    std::string data = test::RandomBytes(5000, 33);
    Parts parts = MakePosts({"sabyenc", source("a.bin", data), (dir / "parts").string(), "--preamble",
                             "Here is the file you asked for.\r\n\r\n"});
    ExpectFinal(run(parts), "Complete", "a.bin");
    EXPECT_TRUE(output("a.bin") == data);
}

TEST_P(JoinAndDecodeTest, PostWithoutCrcValuesIsComplete) {
    std::string data = test::RandomBytes(30'000, 34);
    // Without CRC values there is nothing to check against, yet both the single-part and the
    // multi-part post must still count as Complete.
    Parts single = MakePosts({"sabyenc", source("s.bin", data), (dir / "single").string(), "--no-crc"});
    ExpectFinal(run(single), "Complete", "s.bin");
    Parts multi = MakePosts(
        {"sabyenc", source("m.bin", data), (dir / "multi").string(), "--no-crc", "--part-size", "10000"});
    ExpectFinal(run(multi), "Complete", "m.bin");
    EXPECT_TRUE(output("m.bin") == data);
}

TEST_P(JoinAndDecodeTest, MissingPartMakesTheFileCorrupt) {
    std::string data = test::RandomBytes(300'000, 35);
    Parts parts =
        MakePosts({"sabyenc", source("gap.bin", data), (dir / "parts").string(), "--part-size", "100000"});
    // Each of the three parts is dropped in turn, the first included; the name still comes out as
    // gap.bin from the parts that remain.
    for (std::size_t missing = 0; missing < parts.size(); ++missing) {
        Parts given = parts;
        given.erase(given.begin() + static_cast<std::ptrdiff_t>(missing));
        ExpectFinal(run(given), "Corrupt - Incomplete file", "gap.bin");
    }
}

TEST_P(JoinAndDecodeTest, DamagedPartGivesItsReason) {
    std::string data = test::RandomBytes(300'000, 36);
    Parts parts =
        MakePosts({"sabyenc", source("bad.bin", data), (dir / "parts").string(), "--part-size", "100000"});
    std::string second = ReadFileOrEmpty(parts[1]);
    // Starts 5000 bytes past the end of the =ypart line, inside the encoded data of part 2.
    std::size_t at = second.find("\r\n", second.find("=ypart")) + 5000;
    // Skips escape characters, the byte after one, and line breaks, so the change lands on a plain
    // data byte and alters a decoded value rather than the line structure.
    while (second[at] == '=' || second[at - 1] == '=' || second[at] == '\r' || second[at] == '\n')
        ++at;
    // Swapping between A and B always changes the byte, whatever it held.
    second[at] = second[at] == 'A' ? 'B' : 'A';
    WriteFileAtomically(parts[1], second);

    ExpectFinal(run(parts), "Corrupt - Bad CRC in part 2", "bad.bin");
    // Given out of order, the reason still names part 2, so the number comes from the post and not
    // from the part's position in the list.
    ExpectFinal(run({parts[1], parts[2], parts[0]}), "Corrupt - Bad CRC in part 2", "bad.bin");
}

TEST_P(JoinAndDecodeTest, EveryOutputFileIsReported) {
    std::string first = test::RandomBytes(2000, 37);
    std::string second = test::RandomBytes(3000, 38);
    Parts a = MakePosts({"sabyenc", source("one.bin", first), (dir / "a").string()});
    Parts b = MakePosts({"sabyenc", source("two.bin", second), (dir / "b").string()});
    // Two single-part posts are joined into one file. Both must decode, the reports must keep
    // their order, and the final status and filename must be those of the last post.
    auto both = dir.write("both.tmp", ReadFileOrEmpty(a[0]) + ReadFileOrEmpty(b[0]));
    JoinDecodeResult result = run({both});
    EXPECT_EQ(result.Reports,
              (std::vector<JoinDecodeReport>{Report("Complete", "one.bin"), Report("Complete", "two.bin")}));
    ExpectFinal(result, "Complete", "two.bin");
    EXPECT_TRUE(output("one.bin") == first);
    EXPECT_TRUE(output("two.bin") == second);
}

TEST_P(JoinAndDecodeTest, YEncMarkerWithoutAnEndLineIsNotComplete) {
    // The header promises 10 bytes, only five data characters follow, and no =yend line comes.
    auto part = dir.write("cut.tmp", "=ybegin line=128 size=10 name=cut.bin\r\nkkkkk\r\n");
    ExpectFinal(run({part}), "Corrupt - Incomplete file", "cut.bin");
}

TEST_P(JoinAndDecodeTest, PostedNamesStayInsideTheOutputFolder) {
    std::string data = test::RandomBytes(1000, 39);
    // The yEnc name "../../evil.bin" loses its slashes and is saved as "....evil.bin"; the UU name
    // below has its slashes turned into underscores instead, giving ".._.._evil.sh".
    Parts yenc = MakePosts({"sabyenc", source("x", data), (dir / "y").string(), "--name", "../../evil.bin"});
    ExpectFinal(run(yenc), "Complete", "....evil.bin");
    EXPECT_TRUE(output("....evil.bin") == data);

    auto uu = dir.write("uu.tmp", "begin 644 ../../evil.sh\r\n#0V%T\r\n`\r\nend\r\n");
    ExpectFinal(run({uu}), "Complete", ".._.._evil.sh");
    EXPECT_EQ(output(".._.._evil.sh"), "Cat");
    // Neither the temp directory's parent nor the temp directory itself may receive a file through
    // the relative path.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "evil.sh"));
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.bin"));
}

TEST_P(JoinAndDecodeTest, UuPostsWithTheModesThatQualify) {
    std::string data = test::RandomBytes(40'000, 40);
    for (const char* mode : {"644", "640"}) {
        std::filesystem::remove_all(out());
        Parts parts = MakePosts({"uuenview-uu", source("pic.jpg", data), (dir / "uu" / mode).string(),
                                 "--mode", mode, "--parts", "3"});
        ASSERT_EQ(parts.size(), 3u);
        // Makes sure the begin line really carries the mode under test before the decode is
        // judged.
        ASSERT_TRUE(ReadFileOrEmpty(parts[0]).find(std::string("begin ") + mode + " pic.jpg\r\n") !=
                    std::string::npos);
        ExpectFinal(run(parts), "Complete", "pic.jpg");
        EXPECT_TRUE(output("pic.jpg") == data) << mode;
    }
}

TEST_P(JoinAndDecodeTest, UuModeThatDoesNotQualifyIsSavedAsText) {
    std::string data = test::RandomBytes(40'000, 41);
    Parts parts = MakePosts(
        {"uuenview-uu", source("run.sh", data), (dir / "uu").string(), "--mode", "755", "--parts", "2"});
    // Mode 755 is not taken as UU data: the first part is saved verbatim as text under
    // part001.TXT.
    ExpectFinal(run(parts), "Complete", "part001.TXT");
    EXPECT_EQ(output("part001.TXT"), ReadFileOrEmpty(parts[0]));
}

// Text before the begin line, in the same part or in parts of its own, is not decoded; nor is
// text after the end line.
TEST_P(JoinAndDecodeTest, UuDataRunsFromTheBeginLineToTheEndLine) {
    std::string data = test::RandomBytes(30'000, 42);
    Parts parts = MakePosts({"uuenview-uu", source("doc.pdf", data), (dir / "uu").string(), "--parts", "2",
                             "--preamble", "Posted by a friend of mine\r\n\r\n"});
    // A part holding only text is given before the first UU part, and a signature is appended
    // after the end line of the last part.
    auto intro = dir.write("uu/intro.tmp", "Here comes the file in two parts.\r\n");
    std::string last = ReadFileOrEmpty(parts[1]) + "-- \r\nSent from a newsreader\r\n";
    WriteFileAtomically(parts[1], last);

    JoinDecodeResult result = run({intro, parts[0], parts[1]});
    ExpectFinal(result, "Complete", "doc.pdf");
    EXPECT_TRUE(output("doc.pdf") == data);
}

TEST_P(JoinAndDecodeTest, UuLinesThatLookLikeMarkersAreSkipped) {
    // "end..." data lines are skipped (a line starting with "end" is never data), as are blank ones.
    auto part =
        dir.write("p.tmp", "begin 644 x.txt\r\n#0V%T\r\n\r\nend of the first part\r\n#0V%T\r\nend\r\n");
    ExpectFinal(run({part}), "Complete", "x.txt");
    EXPECT_EQ(output("x.txt"), "CatCat");
}

TEST_P(JoinAndDecodeTest, BrokenUuLineMakesTheFileCorrupt) {
    // The first data line decodes but the second does not, so the status is plain Corrupt, with
    // the filename taken from the begin line.
    auto part = dir.write("p.tmp", "begin 644 y.bin\r\n#0V%T\r\nM0V%T\r\nend\r\n");
    ExpectFinal(run({part}), "Corrupt", "y.bin");
    EXPECT_EQ(output("y.bin"), "Cat"); // what came before the failure stays
}

TEST_P(JoinAndDecodeTest, NeitherMarkerKeepsTheFirstPartAsText) {
    auto first = dir.write("abc.def.tmp", "First part.\r\n");
    auto second = dir.write("second.tmp", "Second part.\r\n");
    auto third = dir.write("third.tmp", "Third part.\r\n");
    // A longer file already under the output name must be replaced whole, not overwritten in place
    // with its tail left behind.
    dir.write("group/abc.def.TXT", "an older, longer file of the same name");
    // The text name comes from the first part's file name, with .tmp replaced by .TXT; the other
    // two parts are not saved.
    ExpectFinal(run({first, second, third}), "Complete", "abc.def.TXT");
    EXPECT_EQ(output("abc.def.TXT"), "First part.\r\n");
}

TEST_P(JoinAndDecodeTest, NoPartsIsEmpty) {
    JoinDecodeResult result = run({});
    EXPECT_TRUE(result.Finished);
    EXPECT_EQ(result.Status, "Empty");
    EXPECT_EQ(result.Filename, "");
    EXPECT_FALSE(result.Progress.has_value());
    // With no parts nothing is written, and the output folder is not even created.
    EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_P(JoinAndDecodeTest, StopRequestDuringDetectionEndsWithoutAResult) {
    std::string data = test::RandomBytes(10'000, 43);
    Parts parts = MakePosts({"sabyenc", source("a.bin", data), (dir / "parts").string()});
    int checks = 0;
    int keepAlives = 0;
    // True at the very first check, so the stop comes during detection, before any keep-alive call
    // or any output.
    options.StopRequested = [&] { return ++checks >= 1; };
    options.KeepAlive = [&] { ++keepAlives; };
    JoinDecodeResult result = run(parts);
    EXPECT_FALSE(result.Finished);
    EXPECT_TRUE(result.Reports.empty());
    EXPECT_EQ(keepAlives, 0);
    EXPECT_FALSE(std::filesystem::exists(out() / "a.bin"));
}

TEST_P(JoinAndDecodeTest, StopRequestBetweenUuPartsEndsWithoutAResult) {
    std::string data = test::RandomBytes(30'000, 44);
    Parts parts = MakePosts({"uuenview-uu", source("u.bin", data), (dir / "uu").string(), "--parts", "3"});
    int checks = 0;
    // Detection asks twice for the first part (after each detector) and once before decoding.
    options.StopRequested = [&] { return ++checks > 4; };
    EXPECT_FALSE(run(parts).Finished);
}

TEST_P(JoinAndDecodeTest, KeepAliveRunsDuringTheLongSteps) {
    std::string data = test::RandomBytes(30'000, 45);
    // 30000 bytes at 10000 a part make three parts, so the count below is 1 + 1 + 3 = 5.
    Parts parts =
        MakePosts({"sabyenc", source("k.bin", data), (dir / "parts").string(), "--part-size", "10000"});
    int keepAlives = 0;
    options.KeepAlive = [&] { ++keepAlives; };
    run(parts);
    // Once after the yEnc detector, once before decoding, once per part decoded.
    EXPECT_EQ(keepAlives, 5);
}

TEST_P(JoinAndDecodeTest, FailuresOutrightAreThrown) {
    // An input part that cannot be read throws FileError rather than returning a Corrupt status.
    EXPECT_THROW(run({dir / "missing.tmp"}), FileError);
    auto part = dir.write("p.tmp", "text\r\n");
    // The output folder's parent does not exist, so the run throws a filesystem_error instead of
    // creating the path.
    EXPECT_THROW(JoinAndDecode({part}, dir / "no" / "such", options), std::filesystem::filesystem_error);
}

// The output folder on a disk too small for the file: the step says the disk is full, and no file
// is left under the posted name, where it would pass for a finished one.
TEST_P(JoinAndDecodeTest, AFullDiskLeavesNoFileUnderItsName) {
    // A 512 KiB disk against 1.5 MB of data: each kind of post (yEnc, UU and plain text) must run
    // out of room.
    test::SmallDisk disk(out(), 512 * 1024);
    TARVIK_REQUIRE_SMALL_DISK(disk);
    const std::string data = test::RandomBytes(1'500'000, 41);
    std::string text;
    // The text is built up to at least the data's size, so the plain article overflows the disk as
    // well.
    while (text.size() < data.size())
        text += "a line of a text post that is no encoding at all\r\n";
    const Parts yenc =
        MakePosts({"sabyenc", source("big.bin", data), (dir / "y").string(), "--part-size", "400000"});
    const Parts uu =
        MakePosts({"uuenview-uu", source("big.jpg", data), (dir / "u").string(), "--parts", "3"});
    const Parts plain = {dir.write("t/article.tmp", text)};
    const struct {
        const char* kind;
        const Parts* parts;
    } posts[] = {{"yEnc", &yenc}, {"UU", &uu}, {"text", &plain}};
    for (const auto& post : posts) {
        bool full = false;
        try {
            run(*post.parts);
        } catch (const std::exception& failure) {
            full = IsOutOfSpace(failure);
        }
        EXPECT_TRUE(full) << post.kind;
        // Nothing at all may remain in the folder after the failure, partial output included.
        EXPECT_TRUE(std::filesystem::is_empty(out())) << post.kind;
    }
}

// A disk with room for the bytes but none for one more file: the output file cannot be made. That is
// a full disk too (the step goes again once there is room), not a fault of the download.
TEST_P(JoinAndDecodeTest, NoRoomForTheOutputFileIsAFullDisk) {
    // Its root and the staging folder take the two it has.
    test::SmallDisk disk(out(), 8 * 1024 * 1024, 2);
    TARVIK_REQUIRE_SMALL_DISK(disk);
    // 300000 bytes fit easily in 8 MiB, so only the lack of room for a new file can make the run
    // fail.
    const Parts yenc = MakePosts({"sabyenc", source("small.bin", test::RandomBytes(300'000, 43)),
                                  (dir / "y").string(), "--part-size", "100000"});
    const Parts uu = MakePosts({"uuenview-uu", source("small.jpg", test::RandomBytes(300'000, 44)),
                                (dir / "u").string(), "--parts", "2"});
    const struct {
        const char* kind;
        const Parts* parts;
    } posts[] = {{"yEnc", &yenc}, {"UU", &uu}};
    for (const auto& post : posts) {
        std::string what = "no failure";
        bool full = false;
        try {
            run(*post.parts);
        } catch (const std::exception& failure) {
            what = failure.what();
            full = IsOutOfSpace(failure);
        }
        // The failure text is printed so that a wrong kind of failure shows what was actually
        // thrown.
        EXPECT_TRUE(full) << post.kind << ": " << what;
        EXPECT_TRUE(std::filesystem::is_empty(out())) << post.kind;
    }
}

// Names each instantiation after its decode path, so a failure shows which path broke.
std::string PathName(const ::testing::TestParamInfo<YEncDecodePath>& info) {
    return YEncDecodePathName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EverySupportedPath, JoinAndDecodeTest,
                         ::testing::ValuesIn(SupportedYEncDecodePaths().begin(),
                                             SupportedYEncDecodePaths().end()),
                         PathName);

} // namespace
} // namespace tarvik

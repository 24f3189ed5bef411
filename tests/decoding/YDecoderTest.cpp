/*
 * Tests the yEnc decoder end to end. Each test writes posts into input files in a temporary
 * folder, runs the decoder over them, and checks the bytes in the output folder against what the
 * decoder's callbacks reported. The posts come from support/YEncPost.h or are spelled out as
 * literal keyword lines. The fixture appends every OnDoneDecode, OnDonePart, OnNotice and
 * OnDebugMessage call to its own vectors, so a test can compare the whole sequence of reports at
 * once. expectReports runs a table of one-input cases, each in a freshly emptied output folder.
 * Every TEST_P runs once for each decode path that SupportedYEncDecodePaths lists, so all paths
 * must give the same results.
 */
#include "decoding/YDecoder.h"
#include "core/util/FileIo.h"
#include "decoding/Crc32.h"
#include "decoding/FileSizeGuard.h"
#include "support/TempDir.h"
#include "support/YEncPost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

namespace tarvik {
namespace {

using test::CrcHex;
using test::EncodeYEncLines;
using test::FileSizeGuard;
using test::ReadFileOrEmpty;
using test::YEncPartArticle;
using test::YEncSinglePartArticle;

// The "=ybegin" line always declares the true length of `data`, so the size and CRC checks depend
// only on `endParameters`. For example, ("a.bin", "hello", "size=4") declares size=5 at the start
// and size=4 at the end.
std::string SinglePost(std::string_view name, std::string_view data, std::string endParameters) {
    return "=ybegin line=128 size=" + std::to_string(data.size()) + " name=" + std::string(name) + "\r\n" +
           EncodeYEncLines(data) + "=yend " + endParameters + "\r\n";
}

// One article of literal keyword lines, each given without its leading "=", around the encoded
// data; no part line when `part` is empty.
std::string Article(std::string_view begin, std::string_view part, std::string_view data,
                    std::string_view end) {
    // The keyword lines are copied verbatim after their "=", so a test can give missing, malformed
    // or out-of-range parameters. Every line ends in CRLF.
    std::string article = "=" + std::string(begin) + "\r\n";
    if (!part.empty())
        article += "=" + std::string(part) + "\r\n";
    return article + EncodeYEncLines(data) + "=" + std::string(end) + "\r\n";
}

// What one input comes to: the report of its file and the bytes of that file afterwards.
struct ArticleCase {
    // Label that is printed with each failure of this case.
    std::string what;
    // The whole content of the single input file for this case.
    std::string input;
    std::string reason;  // empty: not corrupt
    // Compared in full with the output file after the run; the cases use "" where the decoder
    // writes none of the data.
    std::string written; // the whole output file
    // The file whose last report is checked. It differs from "a.bin" only for cases that check
    // another file of the same input.
    std::string name = "a.bin";
};

// One OnDoneDecode call. `reason` holds what CorruptReason() returned at the moment of that call.
struct DoneDecode {
    std::string filename;
    std::int64_t size;
    bool corrupt;
    bool complete;
    std::string reason;
    // The defaulted comparison lets whole vectors of reports be checked with one EXPECT_EQ.
    bool operator==(const DoneDecode&) const = default;
};

// One OnDonePart call, which the decoder makes at the end of a part.
struct DonePart {
    std::string filename;
    std::int32_t part;
    bool corrupt;
    bool operator==(const DonePart&) const = default;
};

// Lets gtest print a report readably when a vector comparison fails.
std::ostream& operator<<(std::ostream& out, const DoneDecode& done) {
    return out << "{" << done.filename << ", " << done.size << ", corrupt " << done.corrupt << ", complete "
               << done.complete << ", \"" << done.reason << "\"}";
}

std::ostream& operator<<(std::ostream& out, const DonePart& done) {
    return out << "{" << done.filename << ", part " << done.part << ", corrupt " << done.corrupt << "}";
}

// Runs every test on each decode path this processor has, the scalar one included.
class YDecoderTest : public ::testing::TestWithParam<YEncDecodePath> {
protected:
    // Creates the output folder and sets the decode path from the test parameter before any input
    // is decoded. Every callback captures `this`, so each report lands in the fixture's vectors.
    YDecoderTest() {
        std::filesystem::create_directory(out());
        decoder.setDecodePath(GetParam());
        decoder.setOutputPath(out().string());
        decoder.OnDoneDecode = [this](TyDecoder& sender, const std::string& filename, std::int64_t size,
                                      bool corrupt, bool complete) {
            // The reason is read from the sender inside the callback, so it is the reason in force
            // at this report.
            doneDecode.push_back({filename, size, corrupt, complete, sender.CorruptReason()});
        };
        decoder.OnDonePart = [this](TyDecoder&, const std::string& filename, std::int32_t part,
                                    bool corrupt) {
            doneParts.push_back({filename, part, corrupt});
        };
        // Notices and debug texts are kept in arrival order; debugSaid and DebugTextsFollowTheRun
        // search them.
        decoder.OnNotice = [this](TyDecoder&, const std::string& msg) { notices.push_back(msg); };
        decoder.OnDebugMessage = [this](const std::string& msg) { debug.push_back(msg); };
    }

    // All output of the fixture goes to "out" inside the temporary folder, except where a test
    // changes the output path.
    std::filesystem::path out() const { return dir / "out"; }
    std::string output(std::string_view name) const { return ReadFileOrEmpty(out() / name); }

    // Writes each content as in0.tmp, in1.tmp, and so on, numbered by position, then decodes them
    // in that order. A later call overwrites these inputs. Tests read the outputs right after this
    // returns, so setActive(true) finishes the run before returning.
    void decode(const std::vector<std::string>& contents) {
        std::vector<std::string> files;
        for (const auto& content : contents)
            files.push_back(dir.write("in" + std::to_string(files.size()) + ".tmp", content).string());
        decoder.setInputFileList(files);
        decoder.setActive(true);
    }

    // Decodes each case into an empty output folder; checks the last report of its file and the
    // bytes in that file.
    void expectReports(const std::vector<ArticleCase>& cases) {
        // Only doneDecode is cleared between cases. doneParts, notices and debug keep growing, and
        // the checks here do not use them.
        for (const auto& c : cases) {
            // Emptying the folder keeps a file written by an earlier case from being read as this
            // case's output.
            std::filesystem::remove_all(out());
            std::filesystem::create_directory(out());
            doneDecode.clear();
            try {
                decode({c.input});
            } catch (const std::exception& error) {
                ADD_FAILURE() << c.what << ": " << error.what();
                continue;
            }
            // Searches from the back, because the input may report other files first (such as
            // first.bin) and the check is on the last report for the case's file.
            auto report = std::find_if(doneDecode.rbegin(), doneDecode.rend(),
                                       [&](const DoneDecode& done) { return done.filename == c.name; });
            // ASSERT ends the whole test, because the lines below would dereference a missing
            // report.
            ASSERT_NE(report, doneDecode.rend()) << c.what;
            EXPECT_EQ(report->corrupt, !c.reason.empty()) << c.what;
            EXPECT_EQ(report->reason, c.reason) << c.what;
            std::string written = output(c.name);
            // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch prints only the byte count and
            // not the binary content.
            EXPECT_TRUE(written == c.written) << c.what << ": " << written.size() << " bytes written";
        }
    }

    // Matches by prefix, so texts that carry changing numbers after a fixed start can still be
    // found.
    bool debugSaid(std::string_view prefix) const {
        return std::any_of(debug.begin(), debug.end(),
                           [&](const std::string& m) { return m.starts_with(prefix); });
    }

    // Declared before decoder, so it is destroyed after the decoder.
    test::TempDir dir;
    TyDecoder decoder;
    std::vector<DoneDecode> doneDecode;
    std::vector<DonePart> doneParts;
    std::vector<std::string> notices;
    std::vector<std::string> debug;
};

// Has no "=ypart" line, so there is one file report, no part reports, and MultiPart() is false.
// The CRC that the "=yend" line declares must equal the CRC that the decoder computes.
TEST_P(YDecoderTest, SinglePartFileIsWrittenAndReportedOnce) {
    decode({YEncSinglePartArticle("a.bin", "hello")});
    EXPECT_EQ(output("a.bin"), "hello");
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"a.bin", 5, false, true, ""}}));
    EXPECT_TRUE(doneParts.empty()); // no statistics entry without "=ypart"
    EXPECT_FALSE(decoder.MultiPart());
    EXPECT_EQ(decoder.FileCRC32(), Crc32("hello"));
    EXPECT_EQ(decoder.CalcFileCRC32(), Crc32("hello"));
    EXPECT_EQ(decoder.OutputFileName(), out().string() + "/a.bin");
    // The run has finished, so Active() is false again.
    EXPECT_FALSE(decoder.Active());
}

TEST_P(YDecoderTest, EndLineChecksGiveThePartsReasons) {
    const std::string data = "hello";
    // Four bytes appended that bring the CRC to FFFFFFFF, to tell that value from an absent one.
    std::string allOnes = data;
    // Undoes Crc32's final inversion, which leaves the register value after `data`. Feeding that
    // register's own four bytes, low byte first, brings the register to zero, and the final
    // inversion then gives FFFFFFFF.
    std::uint32_t reg = ~Crc32(data);
    for (int k = 0; k < 4; ++k)
        allOnes.push_back(static_cast<char>((reg >> (8 * k)) & 0xFF));
    // Confirms the construction, so the cases below can tell a declared FFFFFFFF from a CRC that
    // is absent.
    ASSERT_EQ(Crc32(allOnes), 0xFFFFFFFFu);

    struct Case {
        const char* what;
        std::string data;
        std::string endParameters;
        std::string reason; // empty: not corrupt
    };
    const Case cases[] = {
        {"right CRC", data, "size=5 crc32=" + CrcHex(Crc32(data)), ""},
        {"no CRC proves no damage", data, "size=5", ""},
        {"wrong CRC", data, "size=5 crc32=12345678", "Bad CRC"},
        {"FFFFFFFF given, other data", data, "size=5 crc32=ffffffff", "Bad CRC"},
        {"FFFFFFFF given and right", allOnes, "size=9 crc32=FFFFFFFF", ""},
        {"sizes differ", data, "size=4 crc32=" + CrcHex(Crc32(data)), "Invalid file size"},
        {"sizes and CRC differ: the later test wins", data, "size=4 crc32=00000000", "Bad CRC"},
    };
    // Each case decodes into the same in0.tmp and a.bin. Only doneDecode is cleared, so exactly
    // one report belongs to each case.
    for (const auto& c : cases) {
        doneDecode.clear();
        decode({SinglePost("a.bin", c.data, c.endParameters)});
        ASSERT_EQ(doneDecode.size(), 1u) << c.what;
        EXPECT_EQ(doneDecode[0].corrupt, !c.reason.empty()) << c.what;
        EXPECT_EQ(doneDecode[0].reason, c.reason) << c.what;
        // FileCorrupt() after the run agrees with the corrupt flag in the report.
        EXPECT_EQ(decoder.FileCorrupt(), !c.reason.empty()) << c.what;
    }
}

TEST_P(YDecoderTest, PartsOutOfOrderLandAtTheirOffsets) {
    // 250,000 bytes split into 100,000-byte parts gives parts of 100,000, 100,000 and 50,000
    // bytes.
    std::string data = test::RandomBytes(250'000, 21);
    const std::size_t partSize = 100'000;
    decode({YEncPartArticle("m.bin", data, 2, 3, partSize), YEncPartArticle("m.bin", data, 3, 3, partSize),
            YEncPartArticle("m.bin", data, 1, 3, partSize)});
    EXPECT_TRUE(output("m.bin") == data);
    // Part reports come in input order (2, 3, 1), not part-number order.
    EXPECT_EQ(doneParts,
              (std::vector<DonePart>{{"m.bin", 2, false}, {"m.bin", 3, false}, {"m.bin", 1, false}}));
    // Reported at the third "=yend", when the last part had been seen and three parts counted.
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, true, ""}}));
    EXPECT_TRUE(decoder.MultiPart());
    // Part 2 arrives first, at byte 100,000, so the decoder pads bytes 0 to 100,000 before writing
    // it.
    EXPECT_TRUE(debugSaid("pad 0 : 100000 (100000 bytes)"));
}

TEST_P(YDecoderTest, GapBeforeAPartIsZeroFilled) {
    std::string data = test::RandomBytes(250'000, 22);
    decode({YEncPartArticle("m.bin", data, 2, 3, 100'000)});
    // Only part 2 is written, so the file ends at byte 200,000: 100,000 zeros, then part 2. The
    // report still gives the declared size of 250,000.
    EXPECT_TRUE(output("m.bin") == std::string(100'000, '\0') + data.substr(100'000, 100'000));
    // The file was never finished: reported at the end of the run as not complete.
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, false, ""}}));
}

TEST_P(YDecoderTest, MissingPartLeavesTheFileIncomplete) {
    std::string data = test::RandomBytes(250'000, 23);
    decode({YEncPartArticle("m.bin", data, 1, 3, 100'000), YEncPartArticle("m.bin", data, 2, 3, 100'000)});
    EXPECT_EQ(doneParts.size(), 2u);
    // Two of the three parts arrive, so the report at the end of the run says not complete, with
    // no damage.
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, false, ""}}));
}

TEST_P(YDecoderTest, SamePartTwiceCountsTwice) {
    std::string data = test::RandomBytes(250'000, 24);
    decode({YEncPartArticle("m.bin", data, 1, 3, 100'000), YEncPartArticle("m.bin", data, 1, 3, 100'000),
            YEncPartArticle("m.bin", data, 2, 3, 100'000), YEncPartArticle("m.bin", data, 3, 3, 100'000)});
    EXPECT_TRUE(output("m.bin") == data);
    EXPECT_EQ(doneParts.size(), 4u);
    // All bytes are in place, yet the file is reported not complete. By the counting rule that
    // PartsOutOfOrderLandAtTheirOffsets states, the count reaches three at the second part 1,
    // before the last part has been seen, and is four by the time part 3 ends.
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, false, ""}}));
}

TEST_P(YDecoderTest, DamagedPartIsReportedWithItsReasonAndWrittenAllTheSame) {
    std::string data = test::RandomBytes(250'000, 25);
    std::string second = YEncPartArticle("m.bin", data, 2, 3, 100'000);
    // A plain data byte changed into another plain one: the CRC of part 2 no longer matches.
    std::size_t at = second.find("\r\n", second.find("=ypart")) + 1000;
    // Skips an escape "=", the escaped character after one, and line-break characters, so that the
    // byte changed below is a plain data character.
    while (second[at] == '=' || second[at - 1] == '=' || second[at] == '\r' || second[at] == '\n')
        ++at;
    // Swapping between 'A' and 'B' keeps a plain character, so the line length stays the same and
    // only the CRC changes.
    second[at] = second[at] == 'A' ? 'B' : 'A';

    std::vector<std::string> reasonsAtEnds;
    // Replaces the fixture's OnDonePart for this test, so doneParts stays empty here. Only the
    // reason in force at each part end is recorded.
    decoder.OnDonePart = [&](TyDecoder& sender, const std::string&, std::int32_t, bool) {
        reasonsAtEnds.push_back(sender.CorruptReason());
    };
    decode({YEncPartArticle("m.bin", data, 1, 3, 100'000), second,
            YEncPartArticle("m.bin", data, 3, 3, 100'000)});
    // The reason is set by the damaged part and is "" again at part 3, so it belongs to each part
    // separately.
    EXPECT_EQ(reasonsAtEnds, (std::vector<std::string>{"", "Bad CRC in part 2", ""}));
    ASSERT_EQ(doneDecode.size(), 1u);
    EXPECT_TRUE(doneDecode[0].corrupt);
    // The damage leaves the file complete: all three parts arrive, and part 2 is still written in
    // full.
    EXPECT_TRUE(doneDecode[0].complete);
    EXPECT_EQ(output("m.bin").size(), data.size());
}

// The part's expected CRC is the one of its own end line: a part without one is not held against
// the CRC of the part before it.
TEST_P(YDecoderTest, PartWithoutCrcIsNotCheckedAgainstAnEarlierPart) {
    std::string data = test::RandomBytes(200'000, 26);
    std::string second = YEncPartArticle("m.bin", data, 2, 2, 100'000);
    auto crcAt = second.find(" pcrc32=");
    // Removes " pcrc32=..." up to the CRLF. This takes out the whole parameter only when it is the
    // last one on the "=yend" line.
    second.erase(crcAt, second.find("\r\n", crcAt) - crcAt);
    decode({YEncPartArticle("m.bin", data, 1, 2, 100'000), second});
    EXPECT_EQ(doneParts, (std::vector<DonePart>{{"m.bin", 1, false}, {"m.bin", 2, false}}));
    // After a part without a pcrc32, PartCRC32() holds no value; it does not keep the CRC of part
    // 1.
    EXPECT_FALSE(decoder.PartCRC32().has_value());
}

// A single-part post may carry its CRC as "pcrc32" without a "=ypart" line; that CRC covers the
// data after its "=ybegin" line. A file before it in the same input must not count towards it.
TEST_P(YDecoderTest, PartCrcOfASinglePartPostCoversItsOwnData) {
    const std::string data = "hello";
    const std::string crc = CrcHex(Crc32(data));
    // Decoded just before "a.bin" in several cases, with its own correct pcrc32. A CRC that kept
    // running across files would make a.bin's pcrc32 fail.
    const std::string before = Article("ybegin line=128 size=5 name=first.bin", "", "first",
                                       "yend size=5 pcrc32=" + CrcHex(Crc32("first")));
    // A pcrc32 that does not match is reported as "Inconsistent CRC in part -1": -1 is the part
    // number when none is given, as the debug text in DebugTextsFollowTheRun also shows.
    expectReports({
        {"pcrc32 alone", Article("ybegin line=128 size=5 name=a.bin", "", data, "yend size=5 pcrc32=" + crc),
         "", data},
        {"after another file",
         before + Article("ybegin line=128 size=5 name=a.bin", "", data, "yend size=5 pcrc32=" + crc), "",
         data},
        {"pcrc32 and crc32",
         before + Article("ybegin line=128 size=5 name=a.bin", "", data,
                          "yend size=5 pcrc32=" + crc + " crc32=" + crc),
         "", data},
        {"part 1 of 1 without a part line",
         before + Article("ybegin part=1 total=1 line=128 size=5 name=a.bin", "", data,
                          "yend size=5 part=1 pcrc32=" + crc + " crc32=" + crc),
         "", data},
        {"the first file alone", before, "", "first", "first.bin"},
        {"pcrc32 that does not match",
         before + Article("ybegin line=128 size=5 name=a.bin", "", data, "yend size=5 pcrc32=12345678"),
         "Inconsistent CRC in part -1", data},
    });
}

// The offsets of a part must lie within the size that its "=ybegin" line declares. Anything else
// is damage: the part's data goes nowhere, and nothing is padded towards the offset.
TEST_P(YDecoderTest, PartOutsideTheDeclaredSizeIsDamageAndWritesNothing) {
    // 64 << 20 is 64 MiB. The guard is held for the whole test.
    FileSizeGuard guard(64 << 20);
    const std::string data = "test data";
    // "test data" is 9 bytes. Part offsets are 1-based and inclusive, so begin=1 end=9 covers the
    // whole file, and begin=10 starts one byte past its end.
    const std::string end = "yend size=9 part=1 pcrc32=" + CrcHex(Crc32(data));
    auto article = [&](std::string begin, std::string part) {
        return Article("ybegin part=1 total=1 line=128 " + begin + " name=a.bin", part, data, end);
    };
    expectReports({
        {"begin 1 TiB past a 9-byte file", article("size=9", "ypart begin=1099511627777 end=1099511627785"),
         "Invalid part length", ""},
        {"begin right after the end", article("size=9", "ypart begin=10 end=18"), "Invalid part length", ""},
        {"end past the end", article("size=9", "ypart begin=2 end=10"), "Invalid part length", ""},
        {"end before begin", article("size=1000", "ypart begin=500 end=100"), "Invalid part length", ""},
        {"no size declared", article("", "ypart begin=1 end=9"), "Invalid part length", ""},
        {"begin missing", article("size=9", "ypart end=9"), "Invalid part length", ""},
        {"end missing", article("size=9", "ypart begin=1"), "Invalid part length", ""},
        {"begin not a number", article("size=9", "ypart begin=one end=9"), "Invalid part length", ""},
        {"in range", article("size=9", "ypart begin=1 end=9"), "", data},
    });
}

// Bytes that a part decodes beyond its declared end would land on the next part or past the file:
// they are not written. A part already in place keeps its bytes.
TEST_P(YDecoderTest, BytesBeyondThePartsEndAreNotWritten) {
    // Part 1 declares bytes 1 to 3 but decodes 8 bytes. Bytes 4 to 8 would fall on part 2's "DEF",
    // which is already written.
    const std::string longFirst = "abcdefgh"; // part 1 declares 3 bytes
    const std::string second =
        Article("ybegin part=2 total=2 line=128 size=6 name=a.bin", "ypart begin=4 end=6", "DEF",
                "yend size=3 part=2 pcrc32=" + CrcHex(Crc32("DEF")));
    // In both cases only the declared length is kept: "abc" plus the "DEF" already in place, and
    // "abc" of the too-long single part.
    expectReports({
        {"part 1 too long after part 2",
         second + Article("ybegin part=1 total=2 line=128 size=6 name=a.bin", "ypart begin=1 end=3",
                          longFirst, "yend size=3 part=1 pcrc32=" + CrcHex(Crc32(longFirst))),
         "Invalid part length", "abcDEF"},
        {"single part longer than its size",
         Article("ybegin line=128 size=3 name=a.bin", "", longFirst,
                 "yend size=3 crc32=" + CrcHex(Crc32(longFirst))),
         "Invalid file size", "abc"},
    });
}

// A CRC of more than 8 hex digits is checked by its low 32 bits; a value that is not hex proves
// damage, it is never taken as absent.
TEST_P(YDecoderTest, LongCrcsAreCheckedByTheirLow32BitsAndUnreadableOnesAreDamage) {
    const std::string data = "Hello world!";
    const std::string crc = CrcHex(Crc32(data));
    // a95d3e50 is used below as a wrong CRC, so it must differ from the true one.
    ASSERT_NE(crc, "a95d3e50");
    auto part = [&](std::string pcrc) {
        return Article("ybegin part=1 total=1 line=128 size=12 name=a.bin", "ypart begin=1 end=12", data,
                       "yend size=12 part=1 pcrc32=" + pcrc);
    };
    auto single = [&](std::string crc32) {
        return Article("ybegin line=128 size=12 name=a.bin", "", data, "yend size=12 crc32=" + crc32);
    };
    // Only the last 8 digits count: "fa95d3e50" is read as a95d3e50 and fails, while "ffffffff" +
    // crc passes. A single digit, empty text, non-hex digits and a "0x" prefix all count as
    // damage.
    expectReports({
        {"16 digits, right", part("ffffffff" + crc), "", data},
        {"16 digits, wrong", part("ffffffffa95d3e50"), "Bad CRC in part 1", data},
        {"9 digits, wrong", part("fa95d3e50"), "Bad CRC in part 1", data},
        {"32 digits, right", part("0123456789ABCDEF01234567" + crc), "", data},
        {"1 digit", part("a"), "Bad CRC in part 1", data},
        {"not hex", part("GGGGGGGG"), "Bad CRC in part 1", data},
        {"no digits", part(""), "Bad CRC in part 1", data},
        {"0x prefix", part("0x" + crc), "Bad CRC in part 1", data},
        {"file CRC, 16 digits, right", single("00000000" + crc), "", data},
        {"file CRC, 16 digits, wrong", single("00000000a95d3e50"), "Bad CRC", data},
        {"file CRC not hex", single("GGGGGGGG"), "Bad CRC", data},
    });
}

// The bytes decoded are held against the length the lines declare (end - begin + 1 for a part,
// size for a single-part file), whatever the CRC says.
TEST_P(YDecoderTest, DecodedLengthMustBeTheDeclaredOne) {
    const std::string eight = "12345678";
    const std::string twelve = "123456789012";
    // Declares bytes 1 to 10 and gives a CRC that matches whatever bytes are passed. The length
    // check is therefore the only one that can fail.
    auto part = [](const std::string& bytes) {
        return Article("ybegin part=1 total=1 line=128 size=10 name=a.bin", "ypart begin=1 end=10", bytes,
                       "yend size=10 part=1 pcrc32=" + CrcHex(Crc32(bytes)));
    };
    auto single = [](const std::string& bytes) {
        return Article("ybegin line=128 size=10 name=a.bin", "", bytes,
                       "yend size=10 crc32=" + CrcHex(Crc32(bytes)));
    };
    // Short data is written as it is; long data is cut to the 10 declared bytes. A data line made
    // only of '=' characters writes no bytes, and a 0-byte file with CRC 00000000 is not corrupt.
    expectReports({
        {"part short", part(eight), "Invalid part length", eight},
        {"part long", part(twelve), "Invalid part length", twelve.substr(0, 10)},
        {"part right", part("1234567890"), "", "1234567890"},
        {"single part short", single(eight), "Invalid file size", eight},
        {"single part long", single(twelve), "Invalid file size", twelve.substr(0, 10)},
        {"single part of escapes only",
         "=ybegin line=128 size=10 name=a.bin\r\n=====\r\n=yend size=10 crc32=00000000\r\n",
         "Invalid file size", ""},
        {"empty file", "=ybegin line=128 size=0 name=a.bin\r\n=yend size=0 crc32=00000000\r\n", "", ""},
    });
}

// Sizes and offsets near the 64-bit limits, negative or beyond it: damage, computed without
// overflow (the sanitizer build stops at any signed overflow).
TEST_P(YDecoderTest, SizesAndOffsetsAtTheLimitsAreDamageWithoutOverflow) {
    FileSizeGuard guard(64 << 20);
    const std::string data = "hello";
    const std::string crc = CrcHex(Crc32(data));
    // The largest signed 64-bit value. end - begin + 1 with begin=0 goes one past it.
    const std::string max = "9223372036854775807";
    auto single = [&](std::string size, std::string endExtra) {
        return Article("ybegin line=128 " + size + " name=a.bin", "", data,
                       "yend size=5 crc32=" + crc + endExtra);
    };
    auto part = [&](std::string size, std::string range) {
        return Article("ybegin part=1 total=1 line=128 " + size + " name=a.bin", "ypart " + range, data,
                       "yend size=5 part=1 pcrc32=" + crc);
    };
    // For single-part posts, begin/end on the "=yend" line are checked and the data is still
    // written. For "=ypart" ranges that are out of bounds or that cannot be read as 64-bit values,
    // nothing is written.
    expectReports({
        {"end line from 0 to the largest", single("size=5", " begin=0 end=" + max), "Invalid part length",
         data},
        {"end line at the largest", single("size=5", " begin=" + max + " end=" + max), "Invalid part length",
         data},
        {"end line from the smallest", single("size=5", " begin=-9223372036854775808 end=" + max),
         "Invalid part length", data},
        {"part of the largest file", part("size=" + max, "begin=1 end=" + max), "Invalid part length", data},
        {"end beyond 64 bits", part("size=" + max, "begin=1 end=9223372036854775808"), "Invalid part length",
         ""},
        {"negative size", single("size=-5", ""), "Invalid file size", data},
        {"size beyond 64 bits", single("size=99999999999999999999", ""), "Invalid file size", data},
        {"negative begin", part("size=5", "begin=-4 end=5"), "Invalid part length", ""},
    });
}

// A gap before a part is a hole in the file: a part placed far into a large declared file
// costs no disk space for the zeros before it.
TEST_P(YDecoderTest, GapBeforeAPartTakesNoDiskSpace) {
    // 256 MiB, placed as a zero gap before part 2.
    const std::uint64_t gap = 256u << 20;
    const std::string data = "last part";
    decode(
        {Article("ybegin part=2 total=2 line=128 size=" + std::to_string(gap + data.size()) + " name=a.bin",
                 "ypart begin=" + std::to_string(gap + 1) + " end=" + std::to_string(gap + data.size()), data,
                 "yend size=9 part=2 pcrc32=" + CrcHex(Crc32(data)))});
    EXPECT_EQ(doneParts, (std::vector<DonePart>{{"a.bin", 2, false}}));
    struct stat status {};
    ASSERT_EQ(::stat((out() / "a.bin").c_str(), &status), 0);
    // The file's length covers the gap and the data.
    EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), gap + data.size());
    // st_blocks counts 512-byte blocks. Under 1 MiB allocated for a file of over 256 MiB means the
    // gap holds no data blocks.
    EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, 1u << 20);
    std::ifstream file(out() / "a.bin", std::ios::binary);
    // Reads from 4 bytes before the part, so both the end of the gap (zeros) and the part's data
    // are checked.
    file.seekg(static_cast<std::streamoff>(gap - 4));
    std::string tail(4 + data.size(), 'x');
    file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(tail, std::string(4, '\0') + data);
}

TEST_P(YDecoderTest, EscapesAndLineBreaksInTheData) {
    // A data byte is its character minus 42, and an escaped one is minus 64 more. '}' (125)
    // becomes 125 - 64 - 42 = 19 (0x13), '*' becomes 0 and '+' becomes 1. The empty CRLF line and
    // the bare LF add nothing.
    decode({"=ybegin line=128 size=3 name=e.bin\r\n=}*\r\n\r\n+\n=yend size=3\r\n"});
    EXPECT_EQ(output("e.bin"), std::string("\x13\x00\x01", 3));
}

TEST_P(YDecoderTest, YEndWithoutParametersIsAnUnknownLineAndDecodingGoesOn) {
    // 'k' (107) becomes 107 - 42 = 65 ('A'), and 'l' becomes 'B'. The bare "=yend" does not end
    // the file, so the "ll" after it is still decoded.
    decode({"=ybegin line=128 size=4 name=u.bin\r\nkk\r\n=yend\r\nll\r\n"});
    EXPECT_EQ(output("u.bin"), "AABB");
    // No file report is made, because no "=yend" with parameters was seen.
    EXPECT_TRUE(doneDecode.empty());
    EXPECT_TRUE(debugSaid("Unknown keyword line: yend"));
}

TEST_P(YDecoderTest, ForbiddenCharactersAreDroppedFromTheName) {
    // ':' and '?' are removed from the name, not replaced.
    decode({YEncSinglePartArticle("a:b?c.txt", "x")});
    EXPECT_EQ(output("abc.txt"), "x");
    EXPECT_EQ(doneDecode.at(0).filename, "abc.txt");
}

TEST_P(YDecoderTest, PostedNamesNeverLeaveTheOutputFolder) {
    decode({YEncSinglePartArticle("../../escaped.bin", "a"), YEncSinglePartArticle("..", "b"),
            YEncSinglePartArticle("sub/../../x", "c")});
    // Slashes are dropped, so "../../escaped.bin" becomes "....escaped.bin" and "sub/../../x"
    // becomes "sub....x". A bare ".." becomes "_".
    EXPECT_EQ(output("....escaped.bin"), "a");
    EXPECT_EQ(output("_"), "b");
    EXPECT_EQ(output("sub....x"), "c");
    // The checks cover both the temporary folder and the folder above it, where "../../" from
    // inside "out" would lead.
    EXPECT_FALSE(std::filesystem::exists(dir / "escaped.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escaped.bin"));
}

TEST_P(YDecoderTest, ExistingLongerFileKeepsItsBytesBeyondTheNewEnd) {
    // A 100-byte file exists before the run.
    dir.write("out/a.bin", std::string(100, 'x'));
    decode({YEncSinglePartArticle("a.bin", "hello")});
    // Only the 5 decoded bytes are overwritten. The file is not truncated, so 95 'x' remain after
    // them.
    EXPECT_EQ(output("a.bin"), "hello" + std::string(95, 'x'));
}

TEST_P(YDecoderTest, TwoFilesInOneInput) {
    // Text before the first post and between the posts is skipped.
    decode({"Some text first\r\n" + YEncSinglePartArticle("first.bin", "one") + "between\r\n" +
            YEncSinglePartArticle("second.bin", "two")});
    EXPECT_EQ(output("first.bin"), "one");
    EXPECT_EQ(output("second.bin"), "two");
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"first.bin", 3, false, true, ""},
                                                   {"second.bin", 3, false, true, ""}}));
    // The second "=ybegin" closes the first file, which the debug text records.
    EXPECT_TRUE(debugSaid("OpenOutputFile: preclosing first.bin"));
}

// Places a chosen byte of a two-part post at the last byte of the first 2 MiB read, by putting
// text in front of the post, and checks that the file comes out whole.
TEST_P(YDecoderTest, ReadBoundaryFallsAnywhereInThePost) {
    std::string data = test::RandomBytes(300'000, 27);
    const std::string post =
        YEncPartArticle("b.bin", data, 1, 2, 150'000) + YEncPartArticle("b.bin", data, 2, 2, 150'000);
    // First data byte of part 1: two characters past the CRLF that ends its "=ypart" line.
    auto firstData = post.find("\r\n", post.find("=ypart")) + 2;
    // The first '=' after the data starts: an escape, or "=yend" if part 1 has no escape.
    auto escape = post.find('=', firstData);
    auto lineBreak = post.find("\r\n", firstData);
    // Searching from position 1 skips the "=ybegin" at position 0 and finds the start of part 2.
    auto secondBegin = post.find("=ybegin", 1);

    struct Case {
        const char* what;
        std::size_t lastByteOfRead; // position in the post
        // Whether the decoder should log that its buffer ended inside a keyword line. This is true
        // only when the cut falls after a line's "=", not at it.
        bool keywordLineCut;
    };
    const Case cases[] = {
        {"escape character last", escape, false},
        {"escaped byte last", escape + 1, false},
        {"CR last, LF first of the next read", lineBreak, false},
        {"LF last", lineBreak + 1, false},
        {"first data byte last", firstData, false},
        {"= of =yend last", post.find("=yend"), false},
        {"=yend line cut", post.find("=yend") + 9, true},
        {"=yend line cut before its LF", post.find("\r\n", post.find("=yend")), true},
        {"=ypart line cut", post.find("=ypart") + 4, true},
        {"first =ybegin line cut", 3, true},
        {"second =ybegin line cut", secondBegin + 20, true},
        {"second =ypart line cut", post.find("=ypart", secondBegin) + 10, true},
    };
    for (const auto& c : cases) {
        doneDecode.clear();
        debug.clear();
        std::filesystem::remove(out() / "b.bin");
        // kBufferSize - 1 - lastByteOfRead filler bytes put post byte lastByteOfRead at input
        // index kBufferSize - 1. The test thereby relies on the first read taking kBufferSize
        // bytes.
        std::string filler(TyDecoder::kBufferSize - 1 - c.lastByteOfRead, 'f');
        decode({filler + post});
        EXPECT_TRUE(output("b.bin") == data) << c.what;
        EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"b.bin", 300'000, false, true, ""}})) << c.what;
        EXPECT_EQ(debugSaid("buf ends mid-keyword"), c.keywordLineCut) << c.what;
    }
}

TEST_P(YDecoderTest, InputWithoutYEncIsNoticedAndSkipped) {
    decode({"just text\r\n", YEncSinglePartArticle("a.bin", "x")});
    // The input without yEnc gives one notice naming that file, and the next input is still
    // decoded.
    EXPECT_EQ(notices, (std::vector<std::string>{"No yEncoded data found in input file: " +
                                                 (dir / "in0.tmp").string()}));
    EXPECT_EQ(output("a.bin"), "x");
}

TEST_P(YDecoderTest, DebugTextsFollowTheRun) {
    decode({YEncSinglePartArticle("a.bin", "hello")});
    const std::string crc = CrcHex(Crc32("hello"));
    std::string upper = crc;
    // CrcHex's digits are upper-cased to match the CRC in the "yend" debug text.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Each text must appear somewhere in the debug log, so other texts between them do not matter.
    // PCRC shows FFFFFFFF when the post has no pcrc32. ibs and obs are 2097152 (2 MiB).
    const std::vector<std::string> expectedTexts = {
        "activated",
        "DecodeFile() init",
        "ibs=(2097152) obs=(2097152)",
        "if=(" + (dir / "in0.tmp").string() + ")",
        "ifs=(" + std::to_string(std::filesystem::file_size(dir / "in0.tmp")) + ")",
        "ybegin - Size: 5 / Part: -1 / Total: -1 / Line: 128 / File: a.bin",
        "OpenOutputFile(" + decoder.OutputFileName() + ")",
        "yend - Size: 5 / Part: -1 / PCRC: FFFFFFFF / CRC: " + upper,
        "eof detected, bailing",
        "close output file",
        "end decode",
        "done"};
    for (const auto& expected : expectedTexts)
        EXPECT_NE(std::find(debug.begin(), debug.end(), expected), debug.end()) << expected;
    // Only the first and last texts are fixed in position.
    EXPECT_EQ(debug.front(), "activated");
    EXPECT_EQ(debug.back(), "done");
}

TEST_P(YDecoderTest, MissingInputFailsAfterTheFilesBeforeIt) {
    std::string first = dir.write("first.tmp", YEncSinglePartArticle("a.bin", "x")).string();
    std::string missing = (dir / "missing.tmp").string();
    // The first input exists and the second does not.
    decoder.setInputFileList({first, missing});
    try {
        decoder.setActive(true);
        FAIL() << "no exception";
    } catch (const EyDecoder& error) {
        // The message names the missing file, and the decoder reports it only after the file
        // before it has been decoded.
        EXPECT_EQ(std::string(error.what()), "Input file not found: " + missing);
    }
    EXPECT_EQ(output("a.bin"), "x");
    // After the exception the decoder is no longer active.
    EXPECT_FALSE(decoder.Active());

    // An empty path also fails, with the same exception type.
    decoder.setInputFileList({""});
    EXPECT_THROW(decoder.setActive(true), EyDecoder);
}

TEST_P(YDecoderTest, OutputThatCannotBeCreatedFailsAndTheNextRunStartsClean) {
    // A folder that does not exist, so creating the output file fails.
    decoder.setOutputPath((dir / "no" / "such").string());
    try {
        decode({YEncSinglePartArticle("a.bin", "x")});
        FAIL() << "no exception";
    } catch (const EyDecoder& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Could not create output file: " + (dir / "no" / "such").string() + "/a.bin");
    }
    EXPECT_FALSE(decoder.Active());
    // The failed run has already left the decoder inactive. Setting a valid path is enough for the
    // next run to succeed.
    decoder.setOutputPath(out().string());
    decode({YEncSinglePartArticle("a.bin", "x")});
    EXPECT_EQ(output("a.bin"), "x");
}

TEST_P(YDecoderTest, PartOffsetWithoutOutputOrAtZeroIsAnIoError) {
    // A "=ypart" with no "=ybegin" before it has no output file to write into, and this throws
    // FileError, not EyDecoder.
    EXPECT_THROW(decode({"=ypart begin=1 end=5\r\nkkkkk\r\n"}), FileError);
    // begin=0 lies before 1-based offset 1, and this also throws FileError.
    EXPECT_THROW(decode({"=ybegin line=128 size=5 name=z.bin\r\n=ypart begin=0 end=5\r\nkkkkk\r\n"}),
                 FileError);
    EXPECT_FALSE(decoder.Active());
}

TEST_P(YDecoderTest, ProgressCanAbortTheRun) {
    std::string data = test::RandomBytes(1'000'000, 28);
    std::vector<std::uint16_t> percents;
    decoder.OnProgress = [&](TyDecoder&, std::uint16_t percent, bool& abort) {
        percents.push_back(percent);
        // Asks to abort on the third progress call, so decoding stops in the middle of the
        // 1,000,000-byte file.
        abort = percents.size() == 3;
    };
    decode({YEncSinglePartArticle("p.bin", data)});
    EXPECT_EQ(percents.size(), 3u);
    // An aborted run makes no file report, but its debug log still ends with "done" and contains
    // "user abort".
    EXPECT_TRUE(doneDecode.empty());
    EXPECT_EQ(debug.back(), "done");
    EXPECT_TRUE(std::find(debug.begin(), debug.end(), "user abort") != debug.end());

    // Aborted right at the start of the file: nothing is read.
    percents.clear();
    decoder.OnProgress = [&](TyDecoder&, std::uint16_t percent, bool& abort) {
        percents.push_back(percent);
        // Aborting at the first call, at 0 percent, stops the run before the output file is
        // created.
        abort = true;
    };
    std::filesystem::remove(out() / "p.bin");
    decode({YEncSinglePartArticle("p.bin", data)});
    EXPECT_EQ(percents, (std::vector<std::uint16_t>{0}));
    EXPECT_FALSE(std::filesystem::exists(out() / "p.bin"));

    // Left alone, the next run decodes the whole file, reporting up to 100 percent.
    percents.clear();
    // Never aborts, so the run goes from 0 to 100 percent and reports the file once.
    decoder.OnProgress = [&](TyDecoder&, std::uint16_t percent, bool&) { percents.push_back(percent); };
    decode({YEncSinglePartArticle("p.bin", data)});
    EXPECT_TRUE(output("p.bin") == data);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(doneDecode.size(), 1u);
}

TEST_P(YDecoderTest, DecodeToInputFolderWritesBesideTheInput) {
    // Output goes to the folder of each input file instead of the output path.
    decoder.setDecodeToInputFolder(true);
    std::string input = dir.write("sub/in.tmp", YEncSinglePartArticle("here.bin", "x")).string();
    decoder.setInputFileList({input});
    decoder.setActive(true);
    // The input lies in "sub", so the file is written there.
    EXPECT_EQ(ReadFileOrEmpty(dir / "sub" / "here.bin"), "x");
}

// A file made of several megabytes crosses several reads and progress steps on every path.
TEST_P(YDecoderTest, LargeFileAcrossManyReads) {
    std::string data = test::RandomBytes(5'000'000, 29);
    // The encoded post is larger than the 2 MiB read size, so it takes several reads.
    decode({YEncSinglePartArticle("big.bin", data)});
    EXPECT_TRUE(output("big.bin") == data);
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"big.bin", 5'000'000, false, true, ""}}));
}

// Appends the decode path's name to each instantiated test's name.
std::string PathName(const ::testing::TestParamInfo<YEncDecodePath>& info) {
    return YEncDecodePathName(info.param);
}

// Instantiates every TEST_P above once for each supported decode path.
INSTANTIATE_TEST_SUITE_P(EverySupportedPath, YDecoderTest,
                         ::testing::ValuesIn(SupportedYEncDecodePaths().begin(),
                                             SupportedYEncDecodePaths().end()),
                         PathName);

} // namespace
} // namespace tarvik

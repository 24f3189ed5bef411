#include "decoding/YDecoder.h"
#include "core/FileIo.h"
#include "decoding/Crc32.h"
#include "decoding/PostMaker.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tarvik {
namespace {

using test::EncodeYEncLines;
using test::ReadFileOrEmpty;

std::string Hex(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

std::string SinglePost(std::string_view name, std::string_view data, std::string endParameters) {
    return "=ybegin line=128 size=" + std::to_string(data.size()) + " name=" + std::string(name) + "\r\n" +
           EncodeYEncLines(data) + "=yend " + endParameters + "\r\n";
}

std::string SinglePost(std::string_view name, std::string_view data) {
    return SinglePost(name, data, "size=" + std::to_string(data.size()) + " crc32=" + Hex(Crc32(data)));
}

// Part `number` of `total`, each `partSize` bytes of `data` (the last one shorter).
std::string PartPost(std::string_view name, std::string_view data, int number, int total,
                     std::size_t partSize) {
    std::size_t begin = (number - 1) * partSize;
    std::string_view bytes = data.substr(begin, partSize);
    std::string post = "=ybegin part=" + std::to_string(number) + " total=" + std::to_string(total) +
                       " line=128 size=" + std::to_string(data.size()) + " name=" + std::string(name) +
                       "\r\n";
    post +=
        "=ypart begin=" + std::to_string(begin + 1) + " end=" + std::to_string(begin + bytes.size()) + "\r\n";
    post += EncodeYEncLines(bytes);
    post += "=yend size=" + std::to_string(bytes.size()) + " part=" + std::to_string(number) +
            " pcrc32=" + Hex(Crc32(bytes));
    if (number == total)
        post += " crc32=" + Hex(Crc32(data));
    return post + "\r\n";
}

struct DoneDecode {
    std::string filename;
    std::int64_t size;
    bool corrupt;
    bool complete;
    std::string reason;
    bool operator==(const DoneDecode&) const = default;
};

struct DonePart {
    std::string filename;
    std::int32_t part;
    bool corrupt;
    bool operator==(const DonePart&) const = default;
};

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
    YDecoderTest() {
        std::filesystem::create_directory(out());
        decoder.setDecodePath(GetParam());
        decoder.setOutputPath(out().string());
        decoder.OnDoneDecode = [this](TyDecoder& sender, const std::string& filename, std::int64_t size,
                                      bool corrupt, bool complete) {
            doneDecode.push_back({filename, size, corrupt, complete, sender.CorruptReason()});
        };
        decoder.OnDonePart = [this](TyDecoder&, const std::string& filename, std::int32_t part,
                                    bool corrupt) {
            doneParts.push_back({filename, part, corrupt});
        };
        decoder.OnNotice = [this](TyDecoder&, const std::string& msg) { notices.push_back(msg); };
        decoder.OnDebugMessage = [this](const std::string& msg) { debug.push_back(msg); };
    }

    std::filesystem::path out() const { return dir / "out"; }
    std::string output(std::string_view name) const { return ReadFileOrEmpty(out() / name); }

    void decode(const std::vector<std::string>& contents) {
        std::vector<std::string> files;
        for (const auto& content : contents)
            files.push_back(dir.write("in" + std::to_string(files.size()) + ".tmp", content).string());
        decoder.setInputFileList(files);
        decoder.setActive(true);
    }

    bool debugSaid(std::string_view prefix) const {
        return std::any_of(debug.begin(), debug.end(),
                           [&](const std::string& m) { return m.starts_with(prefix); });
    }

    test::TempDir dir;
    TyDecoder decoder;
    std::vector<DoneDecode> doneDecode;
    std::vector<DonePart> doneParts;
    std::vector<std::string> notices;
    std::vector<std::string> debug;
};

TEST_P(YDecoderTest, SinglePartFileIsWrittenAndReportedOnce) {
    decode({SinglePost("a.bin", "hello")});
    EXPECT_EQ(output("a.bin"), "hello");
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"a.bin", 5, false, true, ""}}));
    EXPECT_TRUE(doneParts.empty()); // no statistics entry without "=ypart"
    EXPECT_FALSE(decoder.MultiPart());
    EXPECT_EQ(decoder.FileCRC32(), Crc32("hello"));
    EXPECT_EQ(decoder.CalcFileCRC32(), Crc32("hello"));
    EXPECT_EQ(decoder.OutputFileName(), out().string() + "/a.bin");
    EXPECT_FALSE(decoder.Active());
}

TEST_P(YDecoderTest, EndLineChecksGiveThePartsReasons) {
    const std::string data = "hello";
    // Four bytes appended that bring the CRC to FFFFFFFF, to tell that value from an absent one.
    std::string allOnes = data;
    std::uint32_t reg = ~Crc32(data);
    for (int k = 0; k < 4; ++k)
        allOnes.push_back(static_cast<char>((reg >> (8 * k)) & 0xFF));
    ASSERT_EQ(Crc32(allOnes), 0xFFFFFFFFu);

    struct Case {
        const char* what;
        std::string data;
        std::string endParameters;
        std::string reason; // empty: not corrupt
    };
    const Case cases[] = {
        {"right CRC", data, "size=5 crc32=" + Hex(Crc32(data)), ""},
        {"no CRC proves no damage", data, "size=5", ""},
        {"wrong CRC", data, "size=5 crc32=12345678", "Bad CRC"},
        {"FFFFFFFF given, other data", data, "size=5 crc32=ffffffff", "Bad CRC"},
        {"FFFFFFFF given and right", allOnes, "size=9 crc32=FFFFFFFF", ""},
        {"sizes differ", data, "size=4 crc32=" + Hex(Crc32(data)), "Invalid file size"},
        {"sizes and CRC differ: the later test wins", data, "size=4 crc32=00000000", "Bad CRC"},
    };
    for (const auto& c : cases) {
        doneDecode.clear();
        decode({SinglePost("a.bin", c.data, c.endParameters)});
        ASSERT_EQ(doneDecode.size(), 1u) << c.what;
        EXPECT_EQ(doneDecode[0].corrupt, !c.reason.empty()) << c.what;
        EXPECT_EQ(doneDecode[0].reason, c.reason) << c.what;
        EXPECT_EQ(decoder.FileCorrupt(), !c.reason.empty()) << c.what;
    }
}

TEST_P(YDecoderTest, PartsOutOfOrderLandAtTheirOffsets) {
    std::string data = test::RandomBytes(250'000, 21);
    const std::size_t partSize = 100'000;
    decode({PartPost("m.bin", data, 2, 3, partSize), PartPost("m.bin", data, 3, 3, partSize),
            PartPost("m.bin", data, 1, 3, partSize)});
    EXPECT_TRUE(output("m.bin") == data);
    EXPECT_EQ(doneParts,
              (std::vector<DonePart>{{"m.bin", 2, false}, {"m.bin", 3, false}, {"m.bin", 1, false}}));
    // Reported at the third "=yend", when the last part had been seen and three parts counted.
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, true, ""}}));
    EXPECT_TRUE(decoder.MultiPart());
    EXPECT_TRUE(debugSaid("pad 0 : 100000 (100000 bytes)"));
}

TEST_P(YDecoderTest, GapBeforeAPartIsZeroFilled) {
    std::string data = test::RandomBytes(250'000, 22);
    decode({PartPost("m.bin", data, 2, 3, 100'000)});
    EXPECT_TRUE(output("m.bin") == std::string(100'000, '\0') + data.substr(100'000, 100'000));
    // The file was never finished: reported at the end of the run as not complete.
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, false, ""}}));
}

TEST_P(YDecoderTest, MissingPartLeavesTheFileIncomplete) {
    std::string data = test::RandomBytes(250'000, 23);
    decode({PartPost("m.bin", data, 1, 3, 100'000), PartPost("m.bin", data, 2, 3, 100'000)});
    EXPECT_EQ(doneParts.size(), 2u);
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, false, ""}}));
}

TEST_P(YDecoderTest, SamePartTwiceCountsTwice) {
    std::string data = test::RandomBytes(250'000, 24);
    decode({PartPost("m.bin", data, 1, 3, 100'000), PartPost("m.bin", data, 1, 3, 100'000),
            PartPost("m.bin", data, 2, 3, 100'000), PartPost("m.bin", data, 3, 3, 100'000)});
    EXPECT_TRUE(output("m.bin") == data);
    EXPECT_EQ(doneParts.size(), 4u);
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"m.bin", 250'000, false, false, ""}}));
}

TEST_P(YDecoderTest, DamagedPartIsReportedWithItsReasonAndWrittenAllTheSame) {
    std::string data = test::RandomBytes(250'000, 25);
    std::string second = PartPost("m.bin", data, 2, 3, 100'000);
    // A plain data byte changed into another plain one: the CRC of part 2 no longer matches.
    std::size_t at = second.find("\r\n", second.find("=ypart")) + 1000;
    while (second[at] == '=' || second[at - 1] == '=' || second[at] == '\r' || second[at] == '\n')
        ++at;
    second[at] = second[at] == 'A' ? 'B' : 'A';

    std::vector<std::string> reasonsAtEnds;
    decoder.OnDonePart = [&](TyDecoder& sender, const std::string&, std::int32_t, bool) {
        reasonsAtEnds.push_back(sender.CorruptReason());
    };
    decode({PartPost("m.bin", data, 1, 3, 100'000), second, PartPost("m.bin", data, 3, 3, 100'000)});
    EXPECT_EQ(reasonsAtEnds, (std::vector<std::string>{"", "Bad CRC in part 2", ""}));
    ASSERT_EQ(doneDecode.size(), 1u);
    EXPECT_TRUE(doneDecode[0].corrupt);
    EXPECT_TRUE(doneDecode[0].complete);
    EXPECT_EQ(output("m.bin").size(), data.size());
}

// The part's expected CRC is the one of its own end line: a part without one is not held against
// the CRC of the part before it.
TEST_P(YDecoderTest, PartWithoutCrcIsNotCheckedAgainstAnEarlierPart) {
    std::string data = test::RandomBytes(200'000, 26);
    std::string second = PartPost("m.bin", data, 2, 2, 100'000);
    auto crcAt = second.find(" pcrc32=");
    second.erase(crcAt, second.find("\r\n", crcAt) - crcAt);
    decode({PartPost("m.bin", data, 1, 2, 100'000), second});
    EXPECT_EQ(doneParts, (std::vector<DonePart>{{"m.bin", 1, false}, {"m.bin", 2, false}}));
    EXPECT_FALSE(decoder.PartCRC32().has_value());
}

TEST_P(YDecoderTest, EscapesAndLineBreaksInTheData) {
    decode({"=ybegin line=128 size=3 name=e.bin\r\n=}*\r\n\r\n+\n=yend size=3\r\n"});
    EXPECT_EQ(output("e.bin"), std::string("\x13\x00\x01", 3));
}

TEST_P(YDecoderTest, YEndWithoutParametersIsAnUnknownLineAndDecodingGoesOn) {
    decode({"=ybegin line=128 size=2 name=u.bin\r\nkk\r\n=yend\r\nll\r\n"});
    EXPECT_EQ(output("u.bin"), "AABB");
    EXPECT_TRUE(doneDecode.empty());
    EXPECT_TRUE(debugSaid("Unknown keyword line: yend"));
}

TEST_P(YDecoderTest, ForbiddenCharactersAreDroppedFromTheName) {
    decode({SinglePost("a:b?c.txt", "x")});
    EXPECT_EQ(output("abc.txt"), "x");
    EXPECT_EQ(doneDecode.at(0).filename, "abc.txt");
}

TEST_P(YDecoderTest, PostedNamesNeverLeaveTheOutputFolder) {
    decode({SinglePost("../../escaped.bin", "a"), SinglePost("..", "b"), SinglePost("sub/../../x", "c")});
    EXPECT_EQ(output("....escaped.bin"), "a");
    EXPECT_EQ(output("_"), "b");
    EXPECT_EQ(output("sub....x"), "c");
    EXPECT_FALSE(std::filesystem::exists(dir / "escaped.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escaped.bin"));
}

TEST_P(YDecoderTest, ExistingLongerFileKeepsItsBytesBeyondTheNewEnd) {
    dir.write("out/a.bin", std::string(100, 'x'));
    decode({SinglePost("a.bin", "hello")});
    EXPECT_EQ(output("a.bin"), "hello" + std::string(95, 'x'));
}

TEST_P(YDecoderTest, TwoFilesInOneInput) {
    decode({"Some text first\r\n" + SinglePost("first.bin", "one") + "between\r\n" +
            SinglePost("second.bin", "two")});
    EXPECT_EQ(output("first.bin"), "one");
    EXPECT_EQ(output("second.bin"), "two");
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"first.bin", 3, false, true, ""},
                                                   {"second.bin", 3, false, true, ""}}));
    EXPECT_TRUE(debugSaid("OpenOutputFile: preclosing first.bin"));
}

// Places a chosen byte of a two-part post at the last byte of the first 2 MiB read, by putting
// text in front of the post, and checks that the file comes out whole.
TEST_P(YDecoderTest, ReadBoundaryFallsAnywhereInThePost) {
    std::string data = test::RandomBytes(300'000, 27);
    const std::string post = PartPost("b.bin", data, 1, 2, 150'000) + PartPost("b.bin", data, 2, 2, 150'000);
    auto firstData = post.find("\r\n", post.find("=ypart")) + 2;
    auto escape = post.find('=', firstData);
    auto lineBreak = post.find("\r\n", firstData);
    auto secondBegin = post.find("=ybegin", 1);

    struct Case {
        const char* what;
        std::size_t lastByteOfRead; // position in the post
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
        std::string filler(TyDecoder::kBufferSize - 1 - c.lastByteOfRead, 'f');
        decode({filler + post});
        EXPECT_TRUE(output("b.bin") == data) << c.what;
        EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"b.bin", 300'000, false, true, ""}})) << c.what;
        EXPECT_EQ(debugSaid("buf ends mid-keyword"), c.keywordLineCut) << c.what;
    }
}

TEST_P(YDecoderTest, InputWithoutYEncIsNoticedAndSkipped) {
    decode({"just text\r\n", SinglePost("a.bin", "x")});
    EXPECT_EQ(notices, (std::vector<std::string>{"No yEncoded data found in input file: " +
                                                 (dir / "in0.tmp").string()}));
    EXPECT_EQ(output("a.bin"), "x");
}

TEST_P(YDecoderTest, DebugTextsFollowTheRun) {
    decode({SinglePost("a.bin", "hello")});
    const std::string crc = Hex(Crc32("hello"));
    std::string upper = crc;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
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
    EXPECT_EQ(debug.front(), "activated");
    EXPECT_EQ(debug.back(), "done");
}

TEST_P(YDecoderTest, MissingInputFailsAfterTheFilesBeforeIt) {
    std::string first = dir.write("first.tmp", SinglePost("a.bin", "x")).string();
    std::string missing = (dir / "missing.tmp").string();
    decoder.setInputFileList({first, missing});
    try {
        decoder.setActive(true);
        FAIL() << "no exception";
    } catch (const EyDecoder& error) {
        EXPECT_EQ(std::string(error.what()), "Input file not found: " + missing);
    }
    EXPECT_EQ(output("a.bin"), "x");
    EXPECT_FALSE(decoder.Active());

    decoder.setInputFileList({""});
    EXPECT_THROW(decoder.setActive(true), EyDecoder);
}

TEST_P(YDecoderTest, OutputThatCannotBeCreatedFailsAndTheNextRunStartsClean) {
    decoder.setOutputPath((dir / "no" / "such").string());
    try {
        decode({SinglePost("a.bin", "x")});
        FAIL() << "no exception";
    } catch (const EyDecoder& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Could not create output file: " + (dir / "no" / "such").string() + "/a.bin");
    }
    EXPECT_FALSE(decoder.Active());
    decoder.setOutputPath(out().string());
    decode({SinglePost("a.bin", "x")});
    EXPECT_EQ(output("a.bin"), "x");
}

TEST_P(YDecoderTest, PartOffsetWithoutOutputOrAtZeroIsAnIoError) {
    EXPECT_THROW(decode({"=ypart begin=1 end=5\r\nkkkkk\r\n"}), FileError);
    EXPECT_THROW(decode({"=ybegin line=128 size=5 name=z.bin\r\n=ypart begin=0 end=5\r\nkkkkk\r\n"}),
                 FileError);
    EXPECT_FALSE(decoder.Active());
}

TEST_P(YDecoderTest, ProgressCanAbortTheRun) {
    std::string data = test::RandomBytes(1'000'000, 28);
    std::vector<std::uint16_t> percents;
    decoder.OnProgress = [&](TyDecoder&, std::uint16_t percent, bool& abort) {
        percents.push_back(percent);
        abort = percents.size() == 3;
    };
    decode({SinglePost("p.bin", data)});
    EXPECT_EQ(percents.size(), 3u);
    EXPECT_TRUE(doneDecode.empty());
    EXPECT_EQ(debug.back(), "done");
    EXPECT_TRUE(std::find(debug.begin(), debug.end(), "user abort") != debug.end());

    // Aborted right at the start of the file: nothing is read.
    percents.clear();
    decoder.OnProgress = [&](TyDecoder&, std::uint16_t percent, bool& abort) {
        percents.push_back(percent);
        abort = true;
    };
    std::filesystem::remove(out() / "p.bin");
    decode({SinglePost("p.bin", data)});
    EXPECT_EQ(percents, (std::vector<std::uint16_t>{0}));
    EXPECT_FALSE(std::filesystem::exists(out() / "p.bin"));

    // Left alone, the next run decodes the whole file, reporting up to 100 percent.
    percents.clear();
    decoder.OnProgress = [&](TyDecoder&, std::uint16_t percent, bool&) { percents.push_back(percent); };
    decode({SinglePost("p.bin", data)});
    EXPECT_TRUE(output("p.bin") == data);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(doneDecode.size(), 1u);
}

TEST_P(YDecoderTest, DecodeToInputFolderWritesBesideTheInput) {
    decoder.setDecodeToInputFolder(true);
    std::string input = dir.write("sub/in.tmp", SinglePost("here.bin", "x")).string();
    decoder.setInputFileList({input});
    decoder.setActive(true);
    EXPECT_EQ(ReadFileOrEmpty(dir / "sub" / "here.bin"), "x");
}

// A file made of several megabytes crosses several reads and progress steps on every path.
TEST_P(YDecoderTest, LargeFileAcrossManyReads) {
    std::string data = test::RandomBytes(5'000'000, 29);
    decode({SinglePost("big.bin", data)});
    EXPECT_TRUE(output("big.bin") == data);
    EXPECT_EQ(doneDecode, (std::vector<DoneDecode>{{"big.bin", 5'000'000, false, true, ""}}));
}

std::string PathName(const ::testing::TestParamInfo<YEncDecodePath>& info) {
    return YEncDecodePathName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EverySupportedPath, YDecoderTest,
                         ::testing::ValuesIn(SupportedYEncDecodePaths().begin(),
                                             SupportedYEncDecodePaths().end()),
                         PathName);

} // namespace
} // namespace tarvik

#include "decoding/YEncKeyword.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarvik {
namespace {

TEST(YEncKeywordTest, ReadsTheValuesOfEachKind) {
    TKeyword begin = ParseKeywordLine("ybegin part=2 total=3 line=128 size=5000000000 name= My File.bin ");
    EXPECT_EQ(begin.Kind, kwBegin);
    EXPECT_EQ(begin.Part, 2);
    EXPECT_EQ(begin.Total, 3);
    EXPECT_EQ(begin.Line, 128);
    EXPECT_EQ(begin.Size, 5'000'000'000);
    EXPECT_EQ(begin.Name, "My File.bin");

    TKeyword part = ParseKeywordLine("ypart begin=1 end=384000\r");
    EXPECT_EQ(part.Kind, kwPart);
    EXPECT_EQ(part.Begin, 1);
    EXPECT_EQ(part.End, 384000);

    TKeyword end = ParseKeywordLine("yend size=384000 part=1 pcrc32=bfae5c0b crc32=FFFFFFFF");
    EXPECT_EQ(end.Kind, kwEnd);
    EXPECT_EQ(end.Size, 384000);
    EXPECT_EQ(end.PCrc32, 0xBFAE5C0Bu);
    // FFFFFFFF is a value, not the mark of an absent one.
    EXPECT_EQ(end.Crc32, 0xFFFFFFFFu);
}

// A value that is missing reads as unknown. A size, offset or CRC that is given but cannot be used
// reads as unknown too, and is marked: it proves damage, unlike an absent one.
TEST(YEncKeywordTest, BadOrMissingValuesReadAsUnknownAndUnusableOnesAreMarked) {
    struct Case {
        const char* line;
        std::int64_t size;
        std::optional<std::uint32_t> pcrc;
        std::uint8_t unusable;
    };
    const Case cases[] = {
        {"yend part=1", -1, std::nullopt, 0},
        {"yend size=12x pcrc32=", -1, std::nullopt, kvSize | kvPCrc32},
        {"yend size= pcrc32=123456789", -1, 0x23456789u, kvSize}, // nine hex digits: the low 32 bits
        {"yend size=-5 pcrc32=zz", -1, std::nullopt, kvSize | kvPCrc32},
        {"yend size=+7 pcrc32=0", 7, 0u, 0},
        {"yend size=9223372036854775807 pcrc32=ffffffffa95d3e50", 9223372036854775807, 0xA95D3E50u, 0},
        {"yend size=9223372036854775808 pcrc32=0123456789ABCDEF0123456789ABCDEF", -1, 0x89ABCDEFu, kvSize},
        {"yend size pcrc32=0x12", -1, std::nullopt, kvSize | kvPCrc32},
        {"yend size=5 size=x", -1, std::nullopt, kvSize}, // the later value counts
        {"yend size=x size=5", 5, std::nullopt, 0},
        {"ypart begin=-1 end=1e3", -1, std::nullopt, kvBegin | kvEnd},
        {"yend crc32=GGGGGGGG", -1, std::nullopt, kvCrc32},
    };
    for (const auto& c : cases) {
        TKeyword keyword = ParseKeywordLine(c.line);
        EXPECT_EQ(keyword.Size, c.size) << c.line;
        EXPECT_EQ(keyword.PCrc32, c.pcrc) << c.line;
        EXPECT_EQ(keyword.Unusable, c.unusable) << c.line;
        EXPECT_EQ(keyword.Begin, -1) << c.line;
        EXPECT_EQ(keyword.End, -1) << c.line;
    }
}

TEST(YEncKeywordTest, KindNeedsTheExactWordAndASpace) {
    struct Case {
        const char* line;
        TKeywordKind kind;
    };
    const Case cases[] = {
        {"yend", kwUnknown},        // no parameters: no space after the word
        {"yend   ", kwUnknown},     // trailing blanks are trimmed first
        {"YEND size=1", kwUnknown}, // letter case counts
        {"ybegin2 size=1", kwUnknown},
        {"ybegin foo=1", kwUnknown}, // a begin line without line, size or name is invalid
        {"ybegin line=128", kwBegin},
        {"ybegin name=x", kwUnknown}, // with the name cut off, no space follows the word
        {"ybegin size=0 name=x", kwBegin},
        {"  ypart begin=1 end=2", kwPart}, // leading blanks trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseKeywordLine(c.line).Kind, c.kind) << c.line;
}

TEST(YEncKeywordTest, DebugTextsNameWhatWasNotUnderstood) {
    std::vector<std::string> messages;
    DebugSink sink = [&](const std::string& msg) { messages.push_back(msg); };
    ParseKeywordLine("yend size=1 foo=bar baz", sink);
    ParseKeywordLine("yfoo x=1", sink);
    ParseKeywordLine("ybegin part=1", sink);
    std::vector<std::string> expected = {"Unknown keyword: foo=bar",
                                         "Unknown keyword: baz=", "Unknown keyword line: yfoo x=1",
                                         "Invalid ybegin line: "};
    EXPECT_EQ(messages, expected);
}

TEST(YEncKeywordTest, NameRunsToTheEndOfTheLineWhereverItStands) {
    TKeyword keyword = ParseKeywordLine("ybegin name=a b size=3 line=128");
    EXPECT_EQ(keyword.Name, "a b size=3 line=128");
    EXPECT_EQ(keyword.Size, -1);
}

TEST(YEncKeywordTest, NamesAreCleanedIntoOneSafeComponent) {
    struct Case {
        const char* posted;
        const char* cleaned;
    };
    const Case cases[] = {
        {"a:b?c.txt", "abc.txt"},
        {"  \tfile.rar \r", "file.rar"},
        {"\"*<>|x\x01\x1f\xff.bin", "x.bin"},
        {"../../etc/passwd", "....etcpasswd"},
        {"..\\..\\boot.ini", "....boot.ini"},
        {"..", "_"},
        {".", "_"},
        {"/", ""}, // nothing left: no name
        {"del\x7f.bin", "del_.bin"},
        {"Ünïcode.mkv", "Ünïcode.mkv"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CleanYEncName(c.posted), c.cleaned) << c.posted;
    EXPECT_EQ(CleanYEncName(std::string(300, 'a')).size(), 255u);
}

} // namespace
} // namespace tarvik

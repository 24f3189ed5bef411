/*
 * Tests TFIRMDataPacket, which reads a byte stream into its DataFormat fields in order. Each field
 * collects bytes into ParsedData after an optional start string, up to an end string or its
 * MaxSize. SetStream and Reset come before Parse. Parse returns true when the last field ends and
 * false when input runs out, and a later Parse carries on where it stopped. Events fire per field
 * as start, parsed, end, then OnParsingComplete once; the delimiter setters decode %XX and %%
 * escapes, which the getters write back.
 */
#include "packet/DataPacket.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace {

using namespace std::string_literals;

// The raw setters used by AddFields take these bytes as they are, so a "%" here is not an escape.
struct FieldLayout {
    std::string start; // raw bytes
    std::string end;   // raw bytes
    std::int32_t maxSize = 0;
};

void AddFields(TFIRMDataPacket& packet, const std::vector<FieldLayout>& layout) {
    for (const auto& field : layout) {
        auto& subUnit = packet.DataFormat.add();
        subUnit.setRawStartString(field.start);
        subUnit.setRawEndString(field.end);
        subUnit.MaxSize = field.maxSize;
    }
}

// complete is what Parse returns, and position is where the stream stands after that one call.
struct ParseCase {
    const char* name;
    std::vector<FieldLayout> layout;
    std::string input;
    std::vector<std::string> parsedData; // per field, after the one Parse
    bool complete;
    std::uint64_t position; // of the stream after Parse
};

// A broken partial match is not tried again from its second byte. With end "ab" on "aab", the
// second "a" breaks the match begun by the first, so the "ab" it starts is missed, all three bytes
// stay in the field, and Parse returns false. Bytes of a broken partial match join the data, as
// "xabzab!abc" gives "xabzab!".
TEST(DataPacketTest, CollectsFieldsByTheMatchingRules) {
    // With end "ab" and MaxSize 3 on "xyab", the held "a" makes three bytes, so the field ends
    // with "xy" at position 3. With start "[[" on "[x[[[ab", the start string matches at bytes 2
    // and 3, and the field then takes "[a" up to its MaxSize of 2, leaving the stream at 6.
    const std::vector<ParseCase> cases = {
        {"end string CR LF", {{"", "\r\n"}}, "abc\r\nrest", {"abc"}, true, 5},
        {"max size, next field takes over", {{"", "", 4}, {"", "", 2}}, "abcdefgh", {"abcd", "ef"}, true, 6},
        {"start and end string", {{"[", "]"}}, "xx[abc]", {"abc"}, true, 7},
        {"broken match byte is not retried", {{"", "ab"}}, "aab", {"aab"}, false, 3},
        {"doubled first byte hides the marker", {{"", "=ybegin"}}, "==ybegin", {"==ybegin"}, false, 8},
        {"marker after another byte", {{"", "=ybegin"}}, "x=ybegin line", {"x"}, true, 8},
        {"partial match kept in place", {{"", "abc"}}, "xabzab!abc", {"xabzab!"}, true, 10},
        {"NUL as end string", {{"", "\0"s}}, "id\0next"s, {"id"}, true, 3},
        {"held bytes count toward max size", {{"", "ab", 3}}, "xyab", {"xy"}, true, 3},
        {"end string before max size", {{"", "\n", 10}}, "ab\ncd", {"ab"}, true, 3},
        {"start string restart", {{"[[", "", 2}}, "[x[[[ab", {"[a"}, true, 6},
        {"start broken match not retried", {{"ab", "", 1}}, "aabX", {""}, false, 4},
        {"no fields reads nothing", {}, "abc", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFIRMDataPacket packet;
        AddFields(packet, c.layout);
        MemoryStream stream(c.input);
        packet.SetStream(&stream);
        packet.Reset();
        EXPECT_EQ(packet.Parse(), c.complete);
        std::vector<std::string> parsed;
        for (const auto& subUnit : packet.DataFormat)
            parsed.push_back(subUnit.ParsedData);
        EXPECT_EQ(parsed, c.parsedData);
        EXPECT_EQ(stream.position(), c.position);
        // CurrentSubUnit is null once the packet is complete and when there are no fields;
        // otherwise it points at the field still open.
        EXPECT_EQ(packet.CurrentSubUnit() == nullptr, c.complete || c.layout.empty());
    }
}

// Each field ends at ";". The events must come per field as start, parsed with its data, end, with
// OnParsingComplete last.
TEST(DataPacketTest, FiresFieldAndPacketEventsInOrder) {
    TFIRMDataPacket packet;
    std::vector<std::string> events;
    for (int i = 1; i <= 3; ++i) {
        auto& subUnit = packet.DataFormat.add();
        subUnit.setEndString(";");
        std::string n = std::to_string(i);
        subUnit.OnStartSubUnit = [&events, n](TFIRMDataSubUnit&) { events.push_back("start " + n); };
        subUnit.OnParsedDataSubUnit = [&events, n](TFIRMDataSubUnit&, const std::string& data) {
            events.push_back("parsed " + n + " " + data);
        };
        subUnit.OnEndSubUnit = [&events, n](TFIRMDataSubUnit&) { events.push_back("end " + n); };
    }
    // By the time OnParsingComplete fires, CurrentSubUnit is already null and the sender is the
    // packet itself.
    packet.OnParsingComplete = [&](TFIRMDataPacket& sender) {
        EXPECT_EQ(&sender, &packet);
        EXPECT_EQ(sender.CurrentSubUnit(), nullptr);
        events.push_back("complete");
    };
    MemoryStream stream("a;b;c;");
    packet.SetStream(&stream);
    packet.Reset();
    ASSERT_TRUE(packet.Parse());
    EXPECT_EQ(events, (std::vector<std::string>{"start 1", "parsed 1 a", "end 1", "start 2", "parsed 2 b",
                                                "end 2", "start 3", "parsed 3 c", "end 3", "complete"}));
}

// The open field and its partial end-string match survive between Parse calls. "ab" then "c\r"
// leave field 0 open with the "\r" held, and no event fires. After "\nxyz", field 0 holds "abc"
// and field 1 takes "xy".
TEST(DataPacketTest, ContinuesAFieldWhenMoreInputArrives) {
    TFIRMDataPacket packet;
    AddFields(packet, {{"", "\r\n"}, {"", "", 2}});
    int fired = 0;
    packet.DataFormat[0].OnParsedDataSubUnit = [&](TFIRMDataSubUnit&, const std::string&) { ++fired; };
    packet.OnParsingComplete = [&](TFIRMDataPacket&) { ++fired; };
    MemoryStream stream("ab");
    packet.SetStream(&stream);
    packet.Reset();

    EXPECT_FALSE(packet.Parse());
    stream.append("c\r"); // the end string split across two arrivals
    EXPECT_FALSE(packet.Parse());
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(packet.CurrentSubUnit(), &packet.DataFormat[0]);

    stream.append("\nxyz");
    EXPECT_TRUE(packet.Parse());
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(packet.DataFormat[0].ParsedData, "abc");
    EXPECT_EQ(packet.DataFormat[1].ParsedData, "xy");
    // Seven bytes, "abc\r\n" and "xy"; the "z" is left for the next record.
    EXPECT_EQ(stream.position(), 7u);
}

// Without SetStream, Parse returns false even for a one-byte field.
TEST(DataPacketTest, WithoutAStreamParsesNothing) {
    TFIRMDataPacket packet;
    packet.DataFormat.add().MaxSize = 1;
    packet.Reset();
    EXPECT_FALSE(packet.Parse());
}

// Many records in one stream, read the way the callers read them: Reset and Parse in a loop.
class DataPacketStreamTest : public testing::Test {
protected:
    // Ten thousand ids keep every id within the four digits Record pads to.
    static constexpr int kRecords = 10'000;

    // For 42 this gives "0042ignored<42>subject 42\r\n". The first field takes the four digits by
    // MaxSize, the second skips "ignored" to "<" and keeps "42" up to ">", and the third keeps
    // "subject 42" up to CRLF.
    static std::string Record(int i) {
        std::string id = std::to_string(i);
        return std::string(4 - id.size(), '0') + id + "ignored<" + id + ">subject " + id + "\r\n";
    }

    static std::string AllRecords() {
        std::string all;
        for (int i = 0; i < kRecords; ++i)
            all += Record(i);
        return all;
    }

    // Each Reset and Parse must read exactly one record. The callback has already counted that
    // record, so Record(records - 1) is the one just read, and its size advances the expected
    // position.
    void ExpectAllRecords(ByteStream& stream) {
        TFIRMDataPacket packet;
        AddFields(packet, {{"", "", 4}, {"<", ">"}, {"", "\r\n"}});
        int records = 0;
        packet.OnParsingComplete = [&](TFIRMDataPacket& sender) {
            std::string id = std::to_string(records);
            EXPECT_EQ(sender.DataFormat[1].ParsedData, id);
            EXPECT_EQ(sender.DataFormat[2].ParsedData, "subject " + id);
            ++records;
        };
        packet.SetStream(&stream);
        ASSERT_EQ(stream.position(), 0u) << "a fresh stream must stand at its first byte";
        std::uint64_t expectedPosition = 0;
        while (stream.position() < stream.size()) {
            packet.Reset();
            ASSERT_TRUE(packet.Parse());
            expectedPosition += Record(records - 1).size();
            ASSERT_EQ(stream.position(), expectedPosition);
        }
        EXPECT_EQ(records, kRecords);
    }
};

TEST_F(DataPacketStreamTest, ReadsEveryRecordFromMemory) {
    MemoryStream stream(AllRecords());
    ExpectAllRecords(stream);
}

TEST_F(DataPacketStreamTest, ReadsEveryRecordFromAFileAcrossBufferRefills) {
    test::TempDir dir;
    // Records are 25 to 31 bytes long, so many of them cross a 1000-byte boundary of the file.
    FileStream stream(dir.write("records.bin", AllRecords()), 1000);
    ExpectAllRecords(stream);
}

struct EscapeCase {
    std::string escaped;
    std::string raw;
    std::string readBack;
};

// The setters turn "%" with two hex digits, in either case, into that byte and "%%" into "%", and
// keep other bytes as given. The getters write each byte that is not printable ASCII as "%" and
// two uppercase digits, so "\r\n" given unescaped reads back as "%0D%0A". "x%A", with one digit at
// the end, gives a line feed.
TEST(DelimiterEscapeTest, SetsRawBytesAndReadsThemEscaped) {
    const std::vector<EscapeCase> cases = {
        {"%0D%0A", "\r\n", "%0D%0A"},
        {"%0d%0a", "\r\n", "%0D%0A"},
        {"%%", "%", "%"},
        {"a%%b", "a%b", "a%b"},
        {"%00%7F%80%FF", "\0\x7F\x80\xFF"s, "%00%7F%80%FF"},
        {"=ybegin", "=ybegin", "=ybegin"},
        {" ~", " ~", " ~"},
        {"\r\n", "\r\n", "%0D%0A"},
        {"\0"s, "\0"s, "%00"},
        {"x%A", "x\x0A", "x%0A"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.escaped));
        TFIRMDataSubUnit subUnit(0);
        subUnit.setEndString(c.escaped);
        EXPECT_EQ(subUnit.rawEndString(), c.raw);
        EXPECT_EQ(subUnit.endString(), c.readBack);
        subUnit.setStartString(c.escaped);
        EXPECT_EQ(subUnit.rawStartString(), c.raw);
        EXPECT_EQ(subUnit.startString(), c.readBack);
    }
}

// A bad escape throws EDelimiterConvertError naming the "%" and at most the two bytes after it, as
// "%0g1" gives "%0g". The end and start strings set before keep their raw bytes.
TEST(DelimiterEscapeTest, RejectsInvalidEscapesAndKeepsThePreviousValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%zz", "Error Converting: %zz"},  {"ab%", "Error Converting: %"},
        {"%g", "Error Converting: %g"},    {"%a%", "Error Converting: %a%"},
        {"%0g1", "Error Converting: %0g"}, {"ok%1 ", "Error Converting: %1 "},
    };
    for (const auto& [escaped, message] : cases) {
        SCOPED_TRACE(escaped);
        TFIRMDataSubUnit subUnit(0);
        subUnit.setEndString("%0D%0A");
        subUnit.setStartString("[");
        try {
            subUnit.setEndString(escaped);
            ADD_FAILURE() << "no error";
        } catch (const EDelimiterConvertError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_THROW(subUnit.setStartString(escaped), EDelimiterConvertError);
        EXPECT_EQ(subUnit.rawEndString(), "\r\n");
        EXPECT_EQ(subUnit.rawStartString(), "[");
    }
}

} // namespace
} // namespace tarvik

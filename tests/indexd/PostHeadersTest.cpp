// What the header scan reads from one overview line: the part counter of a subject, the texts it
// keeps, the date and the groups. Damaged input is refused or cleaned, never turned into a part.
#include "indexd/PostHeaders.h"
#include "nntp/NntpOverview.h"

#include <gtest/gtest.h>

namespace tarvik::indexd {
namespace {

// Only Part cases have their numbers and shown text checked. NoCounter marks subjects with no
// usable "(n/m)" at all; BadCounter marks a counter that is present but impossible: part 0, part
// above total, total 0, a total too large for an int, or 1000001. The shown text rewrites the part
// to 1 and keeps its zero padding, so "(07/12)" becomes "(01/12)". A counter inside the quoted
// name and a square-bracket file counter are not part counters, and a trailing remark after the
// counter does not hide it.
TEST(BinarySubjects, PartCountersOfThePostersForms) {
    const struct {
        std::string subject;
        SubjectVerdict verdict;
        int part;
        int total;
        std::string shown;
    } cases[] = {
        {"Linux ISO \"debian-12.iso\" yEnc (3/40)", SubjectVerdict::Part, 3, 40,
         "Linux ISO \"debian-12.iso\" yEnc (1/40)"},
        {"[1/8] - \"set.part1.rar\" yEnc (07/12)", SubjectVerdict::Part, 7, 12,
         "[1/8] - \"set.part1.rar\" yEnc (01/12)"},
        {"holiday.jpg (2/2)", SubjectVerdict::Part, 2, 2, "holiday.jpg (1/2)"},
        {"\"a.bin\" yEnc (002/100) 123456789", SubjectVerdict::Part, 2, 100,
         "\"a.bin\" yEnc (001/100) 123456789"},
        {"\"(1/2) in the name.bin\" (2/3)", SubjectVerdict::Part, 2, 3, "\"(1/2) in the name.bin\" (1/3)"},
        {"\"tail.bin\" (1/2) (remark)", SubjectVerdict::Part, 1, 2, "\"tail.bin\" (1/2) (remark)"},
        {"Re: a question (nothing counted)", SubjectVerdict::NoCounter, 0, 0, ""},
        {"[3/5] only the file counter", SubjectVerdict::NoCounter, 0, 0, ""},
        {"(/5) (a/5) (5/) ()", SubjectVerdict::NoCounter, 0, 0, ""},
        {"", SubjectVerdict::NoCounter, 0, 0, ""},
        {"\"nfo.txt\" yEnc (0/5)", SubjectVerdict::BadCounter, 0, 0, ""},
        {"\"over.bin\" yEnc (6/5)", SubjectVerdict::BadCounter, 0, 0, ""},
        {"\"none.bin\" yEnc (1/0)", SubjectVerdict::BadCounter, 0, 0, ""},
        {"\"huge.bin\" yEnc (1/99999999999999999999)", SubjectVerdict::BadCounter, 0, 0, ""},
        {"\"many.bin\" yEnc (1/1000001)", SubjectVerdict::BadCounter, 0, 0, ""},
    };
    // For a verdict other than Part, the remaining fields are left unchecked.
    for (const auto& c : cases) {
        auto parsed = ParseBinarySubject(c.subject);
        EXPECT_EQ(parsed.verdict, c.verdict) << c.subject;
        if (c.verdict != SubjectVerdict::Part)
            continue;
        EXPECT_EQ(parsed.part, c.part) << c.subject;
        EXPECT_EQ(parsed.total, c.total) << c.subject;
        EXPECT_EQ(parsed.shown, c.shown) << c.subject;
    }
}

// The key ignores the part number and its padding, so 1, 01 and 10 of one file match. A different
// file counter and file name give a different key.
TEST(BinarySubjects, PartsOfOneFileShareTheirKeyAndOtherFilesDoNot) {
    auto first = ParseBinarySubject("[1/2] \"x.rar\" yEnc (1/10) 500");
    auto last = ParseBinarySubject("[1/2] \"x.rar\" yEnc (10/10) 500");
    auto padded = ParseBinarySubject("[1/2] \"x.rar\" yEnc (01/10) 500");
    auto otherFile = ParseBinarySubject("[2/2] \"y.rar\" yEnc (1/10) 500");
    EXPECT_EQ(first.key, last.key);
    EXPECT_EQ(first.key, padded.key);
    EXPECT_NE(first.key, otherFile.key);
}

TEST(HeaderTexts, ControlCharactersGoAndEightBitTextBecomesUtf8) {
    // The literal is split so that a hex escape cannot swallow the letter after it, since "\x01b"
    // would read as one escape. \x01, DEL and the tab each become a single space.
    EXPECT_EQ(CleanHeaderText("a\x01"
                              "b\x7f"
                              "c\td",
                              100),
              "a b c d");
    // Spaces at either end are trimmed.
    EXPECT_EQ(CleanHeaderText("  spaced  ", 100), "spaced");
    // A byte that is not valid UTF-8 is read as Latin-1 and re-encoded; text that is already valid
    // UTF-8 passes through unchanged.
    EXPECT_EQ(CleanHeaderText("caf\xe9", 100), "caf\xc3\xa9");     // Latin-1
    EXPECT_EQ(CleanHeaderText("caf\xc3\xa9", 100), "caf\xc3\xa9"); // already UTF-8
    // The length is given explicitly so that the NUL stays in the string; built from a C string,
    // the input would end there.
    EXPECT_EQ(CleanHeaderText(std::string("nul\0inside", 10), 100), "nul inside");
    // Text longer than the limit is refused, not cut short: 101 characters against a limit of 100
    // gives no value.
    EXPECT_EQ(CleanHeaderText(std::string(101, 'x'), 100), std::nullopt);
}

TEST(HeaderDates, TheFormsOfTheDateHeader) {
    // The trailing "(UTC)" comment is ignored.
    EXPECT_EQ(ParsePostDate("Sun, 13 Dec 2026 12:56:49 -0000 (UTC)"), 1797166609);
    // The same wall-clock time at +0100 is one hour earlier in UTC, hence 3600 seconds less.
    EXPECT_EQ(ParsePostDate("13 Dec 2026 12:56:49 +0100"), 1797166609 - 3600);
    // A time without seconds is accepted.
    EXPECT_EQ(ParsePostDate("Tue, 14 Nov 2023 22:13 GMT"), 1700000000 - 20);
    // Month names are matched regardless of case, and two-digit years are accepted.
    EXPECT_EQ(ParsePostDate("1 jan 70 00:00:00"), 0);
    EXPECT_EQ(ParsePostDate("1 Jan 01 00:00:00 +0000"), 978307200);
    // An impossible day or hour, an unknown month, a missing time and a malformed zone are each
    // refused.
    for (const char* bad : {"", "yesterday", "32 Dec 2026 10:00:00", "13 Foo 2026 10:00:00",
                            "13 Dec 2026 25:00:00", "13 Dec 2026", "13 Dec 2026 10:00:00 +01x0"})
        EXPECT_EQ(ParsePostDate(bad), std::nullopt) << bad;
}

TEST(HeaderGroups, XrefListsTheScannedGroupFirstAndOnlyValidNames) {
    // The first word names the host and is skipped. The scanned group comes first even when listed
    // later, and a group listed twice appears once.
    EXPECT_EQ(XrefGroups("news.example alt.binaries.b:7 alt.binaries.a:5 alt.binaries.b:8", "alt.binaries.a"),
              (std::vector<std::string>{"alt.binaries.a", "alt.binaries.b"}));
    // An empty Xref still yields the scanned group.
    EXPECT_EQ(XrefGroups("", "alt.x"), (std::vector<std::string>{"alt.x"}));
    // Entries with a comma or quote in the name, or without ":number", are dropped.
    EXPECT_EQ(XrefGroups("host bad,name:1 no-number with\"quote:2", "alt.x"),
              (std::vector<std::string>{"alt.x"}));
}

TEST(OverviewLines, FieldsByPositionAndXrefByFormatOrPrefix) {
    // With the format argument given, the field after the standard ones is read as Xref by
    // position, and its "Xref: " prefix is dropped.
    auto line =
        ParseOverviewLine("42\tsubj\tme <me@x>\tdate\t<id@x>\t<ref@x>\t1234\t10\tXref: host alt.a:42", 8);
    ASSERT_TRUE(line.valid);
    EXPECT_EQ(line.number, 42);
    EXPECT_EQ(line.subject, "subj");
    EXPECT_EQ(line.from, "me <me@x>");
    EXPECT_EQ(line.messageId, "<id@x>");
    EXPECT_EQ(line.bytes, 1234);
    EXPECT_EQ(line.xref, "host alt.a:42");
    // Without the format the extra field is known by its name.
    EXPECT_EQ(ParseOverviewLine("1\ts\tf\td\t<i>\t\t5\t1\tX-Other: 1\tXref: h g:1").xref, "h g:1");

    // The article number must be a non-negative decimal that fits; an empty or overflowing number
    // makes the line invalid.
    for (const char* bad : {"", "x1\ts", "-1\ts", "\tsubject", "99999999999999999999\ts"})
        EXPECT_FALSE(ParseOverviewLine(bad).valid) << bad;
    // A line cut short stays valid: the missing fields are empty, and bytes is -1, as it is for a
    // byte count that is not a number.
    auto cut = ParseOverviewLine("7\tonly a subject");
    EXPECT_TRUE(cut.valid);
    EXPECT_TRUE(cut.messageId.empty());
    EXPECT_EQ(cut.bytes, -1);
    EXPECT_EQ(ParseOverviewLine("7\ts\tf\td\t<i>\t\tnot-a-number\t1").bytes, -1);
}

} // namespace
} // namespace tarvik::indexd

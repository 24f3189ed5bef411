// The repair of NZB files that the XML reader rejects: the line rules, and the files it leaves.
#include "NzbTestSupport.h"

#include "nzb/NzbRepair.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using test::ReadFileOrEmpty;
using test::TempDir;

// Each case feeds one line to RepairNzbLine. An ampersand becomes "&amp;" unless a semicolon
// follows within six characters: in "AT&T;" the semicolon is two on, but in "x&abcdef;" it is
// seven on, so that ampersand is escaped. Brackets are escaped only inside attribute values. Every
// byte above 127 becomes its own "~", so a two-byte UTF-8 letter gives "~~" and the three-byte
// byte-order mark gives "~~~".
TEST(NzbRepair, LineRules) {
    struct LineCase {
        const char* what;
        std::string in;
        std::string out;
    };
    const LineCase cases[] = {
        {"subject that ends the tag",
         R"(<file poster="a@b.example" date="1071674882" subject="Tom & Jerry <1/2>">)",
         R"(<file poster="a@b.example" date="1071674882" subject="Tom &amp; Jerry &lt;1/2&gt;">)"},
        {"brackets in a value followed by more attributes", R"(<file subject="a <b> c" date="1">)",
         R"(<file subject="a &lt;b&gt; c" date="1">)"},
        {"ampersand in element text, closing tag untouched",
         R"(<segment bytes="1" number="1">x&y.part1</segment>)",
         R"(<segment bytes="1" number="1">x&amp;y.part1</segment>)"},
        {"entity stays", "a &amp; b", "a &amp; b"},
        {"character reference stays", "a &#38; b", "a &#38; b"},
        {"semicolon within six characters", "AT&T;", "AT&T;"},
        {"semicolon seven characters on", "x&abcdef;", "x&amp;abcdef;"},
        {"ampersand at the end", "rock &", "rock &amp;"},
        {"two bare ampersands", "a&&b", "a&amp;&amp;b"},
        {"no attribute: brackets stay", "<group>a<b>c</group>", "<group>a<b>c</group>"},
        {"byte above 127", "caf\xe9", "caf~"},
        {"two-byte UTF-8 letter", "caf\xc3\xa9", "caf~~"},
        {"byte-order mark", "\xef\xbb\xbf<?xml?>", "~~~<?xml?>"},
        {"plain line", R"(<group>alt.binaries.test</group>)", R"(<group>alt.binaries.test</group>)"},
        {"empty line", "", ""},
    };
    // The case name is printed with any mismatch, since all cases share one test.
    for (const auto& line : cases)
        EXPECT_EQ(RepairNzbLine(line.in), line.out) << line.what;
}

// Every "<" and ">" between an attribute's opening =" and its closing mark is escaped. The closing
// mark is the first quote followed by a space from where the search starts, or, where the rest of
// the line has none, the first quote followed by ">"; each search starts after the last closing
// mark, and the opening and closing marks are looked for independently from there.
TEST(NzbRepair, AngleBracketsInsideAttributeValues) {
    struct LineCase {
        const char* what;
        std::string in;
        std::string out;
    };
    // In "brackets in two values" the first search closes subject's value at its quote before a
    // space, so its "<" is escaped. The next search finds no quote-space left, and the first quote
    // followed by ">" is date's own opening quote. Date's value is therefore empty and its ">"
    // stays.
    const LineCase cases[] = {
        {"last value, closed by the tag", R"(<file poster="x" subject="Tom <1/2>">)",
         R"(<file poster="x" subject="Tom &lt;1/2&gt;">)"},
        {"brackets in two values", R"(<file subject="<" date=">">)", R"(<file subject="&lt;" date=">">)"},
        {"a quote-space before any value", R"(a" b="<x>" c)", R"(a" b="&lt;x&gt;" c)"},
        {"values of two tags", R"(<a b="1>2">text<c d="3<4">)", R"(<a b="1&gt;2">text<c d="3&lt;4">)"},
        {"a later quote-space reaches over the tag's own brackets", R"(<a b="x>y"><c d="<z>" e>)",
         R"(<a b="x&gt;y"&gt;&lt;c d="&lt;z&gt;" e>)"},
        {"the opening quote followed by a space closes its own value", R"(<a x=" <y>" z="<w>">)",
         R"(<a x=" <y>" z="&lt;w&gt;">)"},
        {"no closing mark", R"(<a b="no close <here>)", R"(<a b="no close <here>)"},
        {"neither closing form", R"(<a b="<1>"<c>)", R"(<a b="<1>"<c>)"},
        {"element text and tags outside values", R"(<seg>1<2</seg> <a b="<>" c="><">)",
         R"(<seg>1<2</seg> <a b="&lt;&gt;" c="><">)"},
        {"text after the last value", R"(<a b="v1" c="v2 <x>">trailing <text>)",
         R"(<a b="v1" c="v2 &lt;x&gt;">trailing <text>)"},
        {"an opening mark inside a value", R"(<a b="=<"c="x<y" d>)", R"(<a b="=&lt;"c="x&lt;y" d>)"},
        {"ampersand and brackets together", R"(<file subject="A & B <1>">)",
         R"(<file subject="A &amp; B &lt;1&gt;">)"},
    };
    // A line with no closing mark of either form is returned unchanged, as in "neither closing
    // form", where each quote is followed by "<".
    for (const auto& line : cases)
        EXPECT_EQ(RepairNzbLine(line.in), line.out) << line.what;
}

// RepairNzbText splits on "\n" and ends every line, the last one too, with "\r\n". A "\r" inside a
// line is removed, so "a\rb\r\n" gives "ab\r\n". Empty lines are kept, and empty text stays empty.
TEST(NzbRepair, EveryLineEndsInCrLf) {
    struct TextCase {
        std::string in;
        std::string out;
    };
    const TextCase cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb", "a\r\nb\r\n"},
        {"a\rb\r\n", "ab\r\n"},
        {"a\n\nb\n", "a\r\n\r\nb\r\n"},
        {"", ""},
    };
    for (const auto& text : cases)
        EXPECT_EQ(RepairNzbText(text.in), text.out) << text.in;
}

// With a yes answer RepairNzbFile asks one question under the "Encode Prompt" caption, reports
// EncodingCompleteText and returns true. It rewrites the file with escaped lines and CRLF endings
// and keeps the unrepaired bytes in a copy named by adding ".org".
TEST(NzbRepair, YesRewritesTheFileAndKeepsTheFirstBackup) {
    TempDir folder;
    const std::string original = "<nzb>\n<file subject=\"A & B\" date=\"1\">\n</nzb>\n";
    auto path = folder.write("x.nzb", original);
    // Two yes answers, one for each RepairNzbFile call in this test; a third question would be
    // answered no.
    test::ScriptedPrompter prompter({true, true});

    EXPECT_TRUE(RepairNzbFile(path, prompter));
    EXPECT_EQ(prompter.questions, std::vector<std::string>{EncodePromptText});
    EXPECT_EQ(prompter.captions, std::vector<std::string>{"Encode Prompt"});
    EXPECT_EQ(prompter.messages, std::vector<std::string>{EncodingCompleteText});
    EXPECT_EQ(ReadFileOrEmpty(path), "<nzb>\r\n<file subject=\"A &amp; B\" date=\"1\">\r\n</nzb>\r\n");
    EXPECT_EQ(ReadFileOrEmpty(folder / "x.nzb.org"), original);
    // No "x.nzb.tmp" may stay behind after a successful rewrite.
    EXPECT_FALSE(std::filesystem::exists(folder / "x.nzb.tmp"));

    // A second repair of an edited file: the backup is still the file before the first repair.
    folder.write("x.nzb", "<nzb>\n<file subject=\"C & D\" date=\"1\">\n</nzb>\n");
    EXPECT_TRUE(RepairNzbFile(path, prompter));
    EXPECT_EQ(ReadFileOrEmpty(path), "<nzb>\r\n<file subject=\"C &amp; D\" date=\"1\">\r\n</nzb>\r\n");
    // The ".org" copy is not overwritten: it still holds the text from before the first repair,
    // not the edited text.
    EXPECT_EQ(ReadFileOrEmpty(folder / "x.nzb.org"), original);
    EXPECT_FALSE(std::filesystem::exists(folder / "x.nzb.tmp"));
}

// A no answer makes RepairNzbFile return false and report EncodingCancelledText, and the file
// keeps its bytes.
TEST(NzbRepair, NoLeavesEveryFileAsItWas) {
    TempDir folder;
    const std::string original = "<file subject=\"A & B\">\n";
    auto path = folder.write("y.nzb", original);
    test::ScriptedPrompter prompter({false});
    EXPECT_FALSE(RepairNzbFile(path, prompter));
    EXPECT_EQ(prompter.messages, std::vector<std::string>{EncodingCancelledText});
    EXPECT_EQ(ReadFileOrEmpty(path), original);
    // One entry in the folder, the file itself, shows that neither a ".org" backup nor a ".tmp"
    // file was written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(NzbRepair, UnreadableFileIsAnErrorAndLeavesNothingBehind) {
    TempDir folder;
    test::ScriptedPrompter prompter({true});
    // A missing file makes RepairNzbFile throw. The prompter holds a yes answer, yet no message is
    // shown and the folder stays empty.
    EXPECT_THROW(RepairNzbFile(folder / "absent.nzb", prompter), std::exception);
    EXPECT_TRUE(prompter.messages.empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
}

} // namespace
} // namespace tarvik

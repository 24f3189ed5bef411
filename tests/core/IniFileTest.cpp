#include "core/settings/IniFile.h"

#include "core/util/FileIo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <sys/stat.h>

namespace tarvik {
namespace {

using test::ReadFileOrEmpty;
using test::TempDir;

TEST(IniFileRead, FindsValuesIgnoringCaseAndBlanks) {
    auto file = IniFile::Parse("; comment\n"
                               "stray=before any section\n"
                               "[Other]\n"
                               "Key=other section\n"
                               "  [ Main ]  \n"
                               "  Key  =  spaced value \t\n"
                               "Empty=\n"
                               "Key=second one\n"
                               "[main]\n"
                               "Late=in a second block\n");
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Main", "Key", "spaced value"},       // trimmed, the first of two
        {"MAIN", "kEy", "spaced value"},       // case does not matter
        {"Other", "Key", "other section"},     // each section has its own keys
        {"Main", "Empty", ""},                 // present but empty
        {"Main", "Late", "in a second block"}, // a section split in two
        {"Main", "Missing", std::nullopt},
        {"Nowhere", "Key", std::nullopt},
        {"Main", "stray", std::nullopt}, // lines before the first section belong to none
    };
    for (const auto& c : cases)
        EXPECT_EQ(file.value(c.section, c.key), c.expected) << c.section << "/" << c.key;
}

TEST(IniFileRead, AcceptsCrlfAndAMissingLastLineEnding) {
    auto file = IniFile::Parse("\xEF\xBB\xBF[S]\r\nA=1\r\nB=2");
    EXPECT_EQ(file.value("S", "A"), "1");
    EXPECT_EQ(file.value("S", "B"), "2");
}

TEST(IniFileWrite, ReplacesValuesInPlaceAndKeepsEveryOtherLine) {
    const std::string original = "; my servers\n"
                                 "[Main]\n"
                                 "Name = old\n"
                                 "# keep me\n"
                                 "Same=1\n"
                                 "\n"
                                 "[Foreign]\n"
                                 "Name=untouched\n";
    auto file = IniFile::Parse(original);
    file.setValue("main", "NAME", "new");
    file.setValue("Main", "Same", "1");
    EXPECT_EQ(file.text(), "; my servers\n"
                           "[Main]\n"
                           "Name = new\n"
                           "# keep me\n"
                           "Same=1\n"
                           "\n"
                           "[Foreign]\n"
                           "Name=untouched\n");
    file.setValue("Main", "Name", "");
    EXPECT_EQ(file.value("Main", "Name"), "");
}

TEST(IniFileWrite, PutsANewKeyAfterTheLastKeyOfItsSection) {
    auto file = IniFile::Parse("[Main]\n"
                               "A=1\n"
                               "; comment after the keys\n"
                               "\n"
                               "[Empty]\n"
                               "[Next]\n"
                               "C=3\n");
    file.setValue("Main", "B", "2");
    file.setValue("Empty", "E", "5");
    file.setValue("New", "N", "9");
    file.setValue("New", "M", "8");
    EXPECT_EQ(file.text(), "[Main]\n"
                           "A=1\n"
                           "B=2\n"
                           "; comment after the keys\n"
                           "\n"
                           "[Empty]\n"
                           "E=5\n"
                           "[Next]\n"
                           "C=3\n"
                           "[New]\n"
                           "N=9\n"
                           "M=8\n");
}

TEST(IniFileWrite, KeepsTheLineEndingsOfTheFile) {
    struct Case {
        const char* original;
        const char* expected;
    };
    const Case cases[] = {
        {"", "[S]\nK=v\n"},                             // a new file uses LF
        {"[S]\r\nA=1\r\n", "[S]\r\nA=1\r\nK=v\r\n"},    // CRLF stays CRLF
        {"[S]\nA=1", "[S]\nA=1\nK=v\n"},                // the last line gets its ending
        {"[T]\r\nA=1", "[T]\r\nA=1\r\n[S]\r\nK=v\r\n"}, // a new section too
        {"[S]\r\nK=old\n[T]\n", "[S]\r\nK=v\n[T]\n"},   // a mixed file keeps each ending
    };
    for (const auto& c : cases) {
        auto file = IniFile::Parse(c.original);
        file.setValue("S", "K", "v");
        EXPECT_EQ(file.text(), c.expected) << c.original;
    }
}

TEST(IniFileWrite, RefusesValuesThatWouldAddLines) {
    IniFile file;
    for (std::string_view value :
         {std::string_view("a\nb"), std::string_view("a\r\n[S]"), std::string_view("a\0b", 3)})
        EXPECT_THROW(file.setValue("S", "K", value), std::invalid_argument);
    EXPECT_THROW(file.setValue("S]", "K", "v"), std::invalid_argument);
    EXPECT_THROW(file.setValue("S", "K=", "v"), std::invalid_argument);
    EXPECT_EQ(file.text(), "");
}

TEST(IniFileFile, SavesOwnerOnlyAndReadsBack) {
    TempDir dir;
    auto path = dir.write("wide.INI", "[S]\nA=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    auto file = IniFile::Load(path);
    file.setValue("S", "A", "2");
    file.save(path);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFileOrEmpty(path), "[S]\nA=2\n");
    EXPECT_EQ(IniFile::Load(path).value("S", "A"), "2");
}

TEST(IniFileFile, AMissingFileReadsAsEmptyAnUnreadableOneThrows) {
    TempDir dir;
    EXPECT_EQ(IniFile::Load(dir / "absent.INI").text(), "");
    std::filesystem::create_directory(dir / "folder.INI");
    EXPECT_THROW(IniFile::Load(dir / "folder.INI"), FileError);
}

} // namespace
} // namespace tarvik

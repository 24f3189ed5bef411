/*
 * Tests SettingsStore, which loads and saves the program's INI file, and the access to settings
 * fields by name. Each test writes a file into a fresh temporary directory, opens a store on it,
 * and checks the Settings it yields or the file text a save produces. On save, the store keeps
 * foreign lines and the file's line endings, and it adds missing keys in a fixed order. It also
 * enciphers credentials and API keys, and it leaves a value that could not be used on disk until
 * the caller sets that field. On load, each key is read on its own, and a value that does not read
 * or lies outside its range falls back to the field's default.
 */
#include "core/settings/Settings.h"

#include "core/settings/IniFile.h"
#include "core/util/FileIo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <sstream>
#include <sys/stat.h>

namespace tarvik {
namespace {

using test::ReadFileOrEmpty;
using test::TempDir;

// Splits on LF only, so each line of a CRLF file keeps its trailing CR, which the expected strings
// below include.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Section lines and key names in file order, such as "[TarvikSettings]", "Username", ...
std::vector<std::string> layoutOf(const std::string& text) {
    std::vector<std::string> layout;
    for (const auto& line : linesOf(text))
        layout.push_back(line.starts_with('[') ? line : line.substr(0, line.find('=')));
    return layout;
}

// Compares the text form that GetSettingsField gives for each field, so a failure names the field
// that differs.
void expectAllFieldsEqual(const Settings& actual, const Settings& expected) {
    for (const auto& name : SettingsFieldNames())
        EXPECT_EQ(GetSettingsField(actual, name), GetSettingsField(expected, name)) << name;
}

// Each test gets its own temporary directory and a cipher whose output the store reads back, which
// the credential tests rely on when they write enciphered values by hand.
class SettingsStoreTest : public ::testing::Test {
protected:
    std::filesystem::path iniPath() const { return dir_ / "tarvik.INI"; }
    std::filesystem::path write(std::string_view text) const { return dir_.write("tarvik.INI", text); }
    // Gives empty text when the file does not exist.
    std::string stored() const { return ReadFileOrEmpty(iniPath()); }
    std::string enciphered(std::string_view text) const { return cipher_.encipher(text); }

    TempDir dir_;
    SettingsCipher cipher_;
};

TEST_F(SettingsStoreTest, ANewFileGetsEverySectionAndKeyInOrder) {
    SettingsStore store(iniPath());
    store.SaveSettings();

    // File keys match the field names except that the WindowMaximized field is stored under the
    // key WindowState.
    std::vector<std::string> expected = {
        "[TarvikSettings]",
        "Username",
        "Password",
        "DownloadDirectory",
        "RegisterNZB",
        "WindowState",
        "WindowTop",
        "WindowLeft",
        "WindowWidth",
        "WindowHeight",
        "PanelHeight",
        "Grid1SubjectWidth",
        "Grid1NewsGroupsWidth",
        "Grid1FileSizeWidth",
        "Grid1DateWidth",
        "Grid1ImageWidth",
        "Grid2SubjectWidth",
        "Grid2FileSizeWidth",
        "Grid2ProgessWidth",
        "Grid2ServerWidth",
        "Grid2NewsGroupsWidth",
        "Grid2StatusWidth",
        "Grid2FilenameWidth",
        "ServiceURL",
        "DesktopNotices",
        "ServiceKind",
        "ApiKey",
        "Indexer2URL",
        "Indexer2ApiKey",
        "Indexer3URL",
        "Indexer3ApiKey",
        "HoldRecoveryFiles",
        "DeleteAfterUnpack",
        "DirectUnpack",
    };
    // The three server sections carry the same nine keys; as field names they are prefixed Server1
    // to Server3.
    for (const char* section : {"[NewsgroupServer1]", "[NewsgroupServer2]", "[NewsgroupServer3]"}) {
        expected.push_back(section);
        for (const char* key :
             {"Hostname", "Auth", "Connect", "Username", "Password", "Port", "SSL", "CAFile", "Pipelining"})
            expected.push_back(key);
    }
    EXPECT_EQ(layoutOf(stored()), expected);

    // Index 0 is the section header, so lines[5] is the fifth key, WindowState. The first server
    // section starts at index 34, making 37 its Connect and 40 its Port. These lines carry no CR,
    // so a new file is written with LF endings.
    auto lines = linesOf(stored());
    EXPECT_EQ(lines[5], "WindowState=0");
    EXPECT_EQ(lines[6], "WindowTop=10");
    EXPECT_EQ(lines[23], "ServiceURL=http://127.0.0.1:8119");
    EXPECT_EQ(lines[24], "DesktopNotices=1");
    EXPECT_EQ(lines[25], "ServiceKind=tarvik");
    EXPECT_EQ(lines[31], "HoldRecoveryFiles=1");
    EXPECT_EQ(lines[32], "DeleteAfterUnpack=1");
    EXPECT_EQ(lines[33], "DirectUnpack=1");
    EXPECT_EQ(lines[37], "Connect=1");
    EXPECT_EQ(lines[40], "Port=119");
}

TEST_F(SettingsStoreTest, AnExistingFileKeepsItsOtherLinesAndGetsValuesInPlace) {
    // Holds a comment, spaces around '=', an unknown key, a blank line, a foreign section that
    // reuses a key name, and a server header and key in lower case.
    const std::string original = "; written by hand\r\n"
                                 "[TarvikSettings]\r\n"
                                 "WindowTop = 55\r\n"
                                 "MyOwnKey=keep\r\n"
                                 "\r\n"
                                 "[SomethingElse]\r\n"
                                 "WindowTop=1234\r\n"
                                 "[newsgroupserver1]\r\n"
                                 "hostname=old.example\r\n";
    write(original);
    SettingsStore store(iniPath());
    // Section and key names match without regard to case and the spaces around '=' are trimmed.
    // The WindowTop of the foreign section is not read, since 55 comes from the TarvikSettings
    // section.
    EXPECT_EQ(store.settings().WindowTop, 55);
    EXPECT_EQ(store.settings().Servers[0].Hostname, "old.example");

    store.settings().WindowTop = 77;
    store.settings().Servers[0].Hostname = "news.example";
    store.SaveSettings();

    auto text = stored();
    auto lines = linesOf(text);
    EXPECT_EQ(lines[0], "; written by hand\r");
    EXPECT_EQ(lines[1], "[TarvikSettings]\r");
    // An existing line is rewritten in place and keeps its spacing around '='.
    EXPECT_EQ(lines[2], "WindowTop = 77\r");
    EXPECT_EQ(lines[3], "MyOwnKey=keep\r");
    // The keys the file lacked follow the section's last key, before its blank line.
    EXPECT_EQ(lines[4], "Username=" + enciphered("") + "\r");
    // The blank line, the foreign section with its key and the lower-case server header come
    // through unchanged; only the server's host name value is replaced.
    auto foreign = text.find(
        "\r\n\r\n[SomethingElse]\r\nWindowTop=1234\r\n[newsgroupserver1]\r\nhostname=news.example\r\n");
    EXPECT_NE(foreign, std::string::npos) << text;
    // The file came with CRLF endings, so each line the save adds must also end in CRLF and every
    // LF needs a CR before it.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_EQ(text[at - 1], '\r') << "every line ending stays CRLF: " << text;
    EXPECT_EQ(SettingsStore(iniPath()).settings().WindowTop, 77);
}

TEST_F(SettingsStoreTest, TheSavedFileIsOwnerOnly) {
    write("[TarvikSettings]\n");
    // The file is first made group-writable, so a mode of 0600 afterwards shows that the save sets
    // it rather than keeping the earlier mode.
    ASSERT_EQ(::chmod(iniPath().c_str(), 0664), 0);
    SettingsStore(iniPath()).SaveSettings();
    struct stat info {};
    ASSERT_EQ(::stat(iniPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, EveryFieldSurvivesSaveAndLoad) {
    SettingsStore store(iniPath());
    Settings changed;
    // number starts at 2 and rises by one per field, so every field gets its own value. Connect
    // gets 2 + number % 7, which lies in 2 to 8 and is never its default of 1. Other numbers are
    // 1000 + number, which is in range for ports and window sizes and unlike any default.
    int number = 2;
    auto endsWithAny = [](const std::string& name, std::initializer_list<std::string_view> endings) {
        return std::any_of(endings.begin(), endings.end(), [&](auto end) { return name.ends_with(end); });
    };
    for (const auto& name : SettingsFieldNames()) {
        std::string value;
        if (endsWithAny(name, {"RegisterNZB", "WindowMaximized", "Auth", "SSL"}))
            value = "1"; // these flags default to false
        else if (endsWithAny(name, {"Pipelining", "DesktopNotices", "HoldRecoveryFiles", "DeleteAfterUnpack",
                                    "DirectUnpack"}))
            value = "0"; // on unless switched off
        else if (name == "ServiceKind")
            value = "newznab"; // one of two, the other the default
        else if (endsWithAny(name,
                             {"Hostname", "Username", "Password", "Directory", "CAFile", "URL", "ApiKey"}))
            value = name + " v\xC3\xA4lue #" + std::to_string(number);
        else if (name.ends_with("Connect"))
            value = std::to_string(2 + number % 7);
        else
            value = std::to_string(1000 + number);
        std::string error;
        ASSERT_TRUE(SetSettingsField(changed, name, value, &error)) << name << ": " << error;
        ++number;
    }
    store.settings() = changed;
    store.SaveSettings();

    SettingsStore reread(iniPath());
    expectAllFieldsEqual(reread.settings(), changed);
    // Every field must also differ from its default after the reload, so no field can pass the
    // round trip just by keeping its default.
    for (const auto& name : SettingsFieldNames())
        EXPECT_NE(GetSettingsField(reread.settings(), name), GetSettingsField(Settings{}, name)) << name;
}

TEST_F(SettingsStoreTest, WithoutAFileEveryFieldHasItsDefault) {
    SettingsStore store(iniPath());
    expectAllFieldsEqual(store.settings(), Settings{});
    // Two defaults are spot-checked by value: a width of 785 and a third server with one
    // connection.
    EXPECT_EQ(store.settings().WindowWidth, 785);
    EXPECT_EQ(store.settings().Servers[2].Connect, 1);
}

TEST_F(SettingsStoreTest, OnlyTheServiceAccountGivesTheDesignedValues) {
    // A file holding only the account must yield the designed window geometry, the twelve grid
    // widths, and one connection on port 119 for each server.
    write("[TarvikSettings]\nUsername=" + enciphered("member") + "\nPassword=" + enciphered("pw") + "\n");
    SettingsStore store(iniPath());
    const auto& s = store.settings();
    EXPECT_EQ(s.Username, "member");
    EXPECT_EQ(s.Password, "pw");
    EXPECT_EQ(s.WindowTop, 10);
    EXPECT_EQ(s.WindowLeft, 10);
    EXPECT_EQ(s.WindowWidth, 785);
    EXPECT_EQ(s.WindowHeight, 580);
    EXPECT_EQ(s.PanelHeight, 248);
    const int widths[] = {s.Grid1SubjectWidth,    s.Grid1NewsGroupsWidth, s.Grid1FileSizeWidth,
                          s.Grid1DateWidth,       s.Grid1ImageWidth,      s.Grid2SubjectWidth,
                          s.Grid2FileSizeWidth,   s.Grid2ProgessWidth,    s.Grid2ServerWidth,
                          s.Grid2NewsGroupsWidth, s.Grid2StatusWidth,     s.Grid2FilenameWidth};
    const int designed[] = {491, 124, 123, 143, 143, 268, 72, 60, 94, 124, 91, 172};
    EXPECT_TRUE(std::equal(std::begin(widths), std::end(widths), std::begin(designed)));
    for (const auto& server : s.Servers) {
        EXPECT_EQ(server.Connect, 1);
        EXPECT_EQ(server.Port, 119);
    }
}

// Each key reads on its own: one bad or missing value costs that value only, so that the next save
// does not write defaults over the rest of the user's settings.
TEST_F(SettingsStoreTest, ABadOrMissingKeyCostsOnlyItsOwnValue) {
    const std::string rest = "DownloadDirectory=/srv/news\n"
                             "RegisterNZB=1\n"
                             "WindowTop=33\n"
                             "[NewsgroupServer2]\n"
                             "Hostname=news.example\n"
                             "Connect=5\n"
                             "Username=" +
                             enciphered("reader") +
                             "\n"
                             "Password=" +
                             enciphered("secret") + "\n";
    struct Case {
        const char* what;
        std::string head;
        std::string username;
        std::string password;
    };
    // Each case spoils Username or Password in a different way, and the lines after it must still
    // read in full. The truncated Password keeps 12 of the 24 characters of a two-block value,
    // which then no longer deciphers, so it reads as empty.
    const Case cases[] = {
        {"missing Username", "Password=" + enciphered("pw") + "\n", "", "pw"},
        {"empty Username", "Username=\nPassword=" + enciphered("pw") + "\n", "", "pw"},
        {"damaged Username", "Username=%%%\nPassword=" + enciphered("pw") + "\n", "", "pw"},
        {"truncated Password",
         "Username=" + enciphered("me") + "\nPassword=" + enciphered("12345678").substr(0, 12) + "\n", "me",
         ""},
    };
    for (const auto& c : cases) {
        write("[TarvikSettings]\n" + c.head + rest);
        SettingsStore store(iniPath());
        const auto& s = store.settings();
        EXPECT_EQ(s.Username, c.username) << c.what;
        EXPECT_EQ(s.Password, c.password) << c.what;
        EXPECT_EQ(s.DownloadDirectory, "/srv/news") << c.what;
        EXPECT_TRUE(s.RegisterNZB) << c.what;
        EXPECT_EQ(s.WindowTop, 33) << c.what;
        EXPECT_EQ(s.WindowLeft, 10) << c.what;
        EXPECT_EQ(s.Servers[1].Hostname, "news.example") << c.what;
        EXPECT_EQ(s.Servers[1].Connect, 5) << c.what;
        EXPECT_EQ(s.Servers[1].Username, "reader") << c.what;
        EXPECT_EQ(s.Servers[1].Password, "secret") << c.what;
    }
}

// Values that do not read or lie outside their range take their default; values at the edges of
// their range are used as they are.
TEST_F(SettingsStoreTest, NumbersThatDoNotReadOrAreOutOfRangeTakeTheirDefault) {
    struct Case {
        const char* section;
        const char* line;
        const char* field;
        const char* effective;
    };
    // WindowTop takes -300 as a real position, while WindowWidth and WindowHeight need at least 1.
    // Connect reads within 1 to 50, and Port within 1 to 65535. Any non-zero number sets
    // WindowState or Auth, but a word fails for RegisterNZB and Pipelining, leaving their defaults
    // of off and on. ServiceKind is case-sensitive, and anything but the exact "newznab" gives
    // tarvik. A width too large for an int also falls back.
    const Case cases[] = {
        {"TarvikSettings", "WindowState=-1", "WindowMaximized", "1"}, // any non-zero number is true
        {"TarvikSettings", "RegisterNZB=yes", "RegisterNZB", "0"},
        {"TarvikSettings", "WindowTop=ten", "WindowTop", "10"},
        {"TarvikSettings", "WindowTop=-300", "WindowTop", "-300"}, // a screen left of or above the first
        {"TarvikSettings", "WindowLeft=12px", "WindowLeft", "10"},
        {"TarvikSettings", "WindowWidth=99999999999", "WindowWidth", "785"},
        {"TarvikSettings", "WindowWidth=0", "WindowWidth", "785"},
        {"TarvikSettings", "WindowWidth=1", "WindowWidth", "1"},
        {"TarvikSettings", "WindowHeight=-20", "WindowHeight", "580"},
        {"NewsgroupServer1", "Auth=2", "Server1Auth", "1"},
        {"NewsgroupServer1", "SSL=0", "Server1SSL", "0"},
        {"NewsgroupServer2", "Pipelining=0", "Server2Pipelining", "0"},
        {"NewsgroupServer2", "Pipelining=", "Server2Pipelining", "1"},
        {"NewsgroupServer3", "Pipelining=off", "Server3Pipelining", "1"},
        {"NewsgroupServer1", "Connect=", "Server1Connect", "1"},
        {"NewsgroupServer1", "Connect=100", "Server1Connect", "1"},
        {"NewsgroupServer1", "Connect=0", "Server1Connect", "1"},
        {"NewsgroupServer1", "Connect=-3", "Server1Connect", "1"},
        {"NewsgroupServer1", "Connect=8", "Server1Connect", "8"},
        {"NewsgroupServer2", "Connect=50", "Server2Connect", "50"},
        {"NewsgroupServer2", "Connect=51", "Server2Connect", "1"},
        {"NewsgroupServer3", "Connect=1", "Server3Connect", "1"},
        {"NewsgroupServer1", "Port=0", "Server1Port", "119"},
        {"NewsgroupServer1", "Port=65536", "Server1Port", "119"},
        {"NewsgroupServer1", "Port=65535", "Server1Port", "65535"},
        {"NewsgroupServer3", "Port=1", "Server3Port", "1"},
        {"NewsgroupServer3", "Port=-119", "Server3Port", "119"},
        {"TarvikSettings", "ServiceKind=newznab", "ServiceKind", "newznab"},
        {"TarvikSettings", "ServiceKind=Newznab", "ServiceKind", "tarvik"},
        {"TarvikSettings", "ServiceKind=nzbindex", "ServiceKind", "tarvik"},
    };
    for (const auto& c : cases) {
        // Each case writes one section with one line, so every other field stays at its default.
        write(std::string("[") + c.section + "]\n" + c.line + "\n");
        SettingsStore store(iniPath());
        EXPECT_EQ(GetSettingsField(store.settings(), c.field), c.effective) << c.line;
    }
}

// A value that cannot be used reads as its default, and the file keeps it as written until the
// caller sets that field: closing the window or setting another field must not replace a
// credential of another pass phrase or a mistyped number by its default for good.
TEST_F(SettingsStoreTest, AValueThatCannotBeUsedKeepsItsLineUntilTheCallerSetsIt) {
    // Values enciphered under another pass phrase are refused by the store's cipher and so count
    // as unusable.
    SettingsCipher otherPassPhrase("a pass phrase of another build");
    struct Case {
        const char* what;
        const char* section;
        std::string key;
        std::string stored;
        const char* field;
        const char* replacement; // a usable value the caller may set
    };
    // Besides values under the wrong key, credentials that decipher to text holding a line break
    // or a NUL are refused. So are host names, folders and addresses that hold a NUL or a lone CR,
    // and numbers that do not read or are out of range.
    const Case cases[] = {
        {"credential of another pass phrase", "TarvikSettings", "Username",
         otherPassPhrase.encipher("member"), "Username", "member"},
        {"server credential of another pass phrase", "NewsgroupServer2", "Password",
         otherPassPhrase.encipher("a longer secret"), "Server2Password", "secret"},
        {"credential not Base64", "NewsgroupServer1", "Username", "%%%", "Server1Username", "reader"},
        {"credential holding a line break", "TarvikSettings", "Password", enciphered("pass\nword"),
         "Password", "password"},
        {"credential holding a NUL", "NewsgroupServer3", "Password", enciphered(std::string("pw\0x", 4)),
         "Server3Password", "pw"},
        {"number that does not read", "TarvikSettings", "WindowTop", "ten", "WindowTop", "20"},
        {"flag that does not read", "TarvikSettings", "RegisterNZB", "yes", "RegisterNZB", "1"},
        {"too many connections", "NewsgroupServer1", "Connect", "100", "Server1Connect", "4"},
        {"port 0", "NewsgroupServer2", "Port", "0", "Server2Port", "563"},
        {"negative height", "TarvikSettings", "WindowHeight", "-20", "WindowHeight", "600"},
        {"NUL in a host name", "NewsgroupServer1", "Hostname", std::string("news\0example", 12),
         "Server1Hostname", "news.example"},
        {"lone CR in a host name", "NewsgroupServer3", "Hostname", "news\rexample", "Server3Hostname",
         "news.example"},
        {"NUL in the download folder", "TarvikSettings", "DownloadDirectory", std::string("/srv\0/news", 10),
         "DownloadDirectory", "/srv/news"},
        {"lone CR in the service address", "TarvikSettings", "ServiceURL", "http://index\r.example",
         "ServiceURL", "http://index.example"},
    };
    for (const auto& c : cases) {
        const std::string line = c.key + "=" + c.stored;
        // WindowLeft gives the save a second field to write, so the test can show that the file is
        // rewritten while the unusable line survives.
        std::string original = "[TarvikSettings]\nWindowLeft=33\n";
        if (std::string_view(c.section) != "TarvikSettings")
            original += std::string("[") + c.section + "]\n";
        original += line + "\n";
        write(original);
        // Looks for the whole unusable line exactly as written, bounded by line breaks.
        auto lineKept = [&] { return ("\n" + stored()).find("\n" + line + "\n") != std::string::npos; };

        // Read: the default is in effect and the store knows the key did not read.
        std::string defaultValue = GetSettingsField(Settings{}, c.field);
        {
            SettingsStore store(iniPath());
            EXPECT_EQ(GetSettingsField(store.settings(), c.field), defaultValue) << c.what;
            // unreadFields names fields, not file keys, such as Server1Connect for the Connect key
            // of the first server.
            EXPECT_EQ(store.unreadFields(), std::vector<std::string>{c.field}) << c.what;
            // The window's close: every field it owns is set, this one to what it was loaded as.
            store.settings().WindowLeft = 44;
            EXPECT_NO_THROW(store.SaveSettings()) << c.what;
        }
        EXPECT_TRUE(lineKept()) << c.what << ": " << stored();
        EXPECT_EQ(SettingsStore(iniPath()).settings().WindowLeft, 44) << c.what;

        // A field set explicitly is written, even to the value it was loaded as.
        {
            SettingsStore store(iniPath());
            ASSERT_TRUE(SetSettingsField(store.settings(), c.field, defaultValue, nullptr)) << c.what;
            // markSet is needed because the value equals the one that was loaded; the first block
            // shows that without it the save keeps the unusable line.
            store.markSet(c.field);
            store.SaveSettings();
            EXPECT_TRUE(store.unreadFields().empty()) << c.what;
        }
        // The marked save replaces the unusable line with the default, and a reload finds nothing
        // unread.
        EXPECT_FALSE(lineKept()) << c.what;
        {
            SettingsStore reread(iniPath());
            EXPECT_EQ(GetSettingsField(reread.settings(), c.field), defaultValue) << c.what;
            EXPECT_TRUE(reread.unreadFields().empty()) << c.what << ": " << stored();
        }

        // A field changed to another value is written without being marked.
        write(original);
        {
            SettingsStore store(iniPath());
            // A value that differs from the loaded one counts as a change, so it is written
            // without markSet.
            ASSERT_TRUE(SetSettingsField(store.settings(), c.field, c.replacement, nullptr)) << c.what;
            store.SaveSettings();
        }
        EXPECT_EQ(GetSettingsField(SettingsStore(iniPath()).settings(), c.field), c.replacement) << c.what;
    }
}

TEST_F(SettingsStoreTest, AnUnreadKeyThatLeftTheFileIsWrittenAgain) {
    // The unusable WindowTop line is removed from the file after loading, so there is no line left
    // to keep and the save writes the default 10 instead.
    write("[TarvikSettings]\nWindowTop=ten\n");
    SettingsStore store(iniPath());
    write("[TarvikSettings]\n");
    store.SaveSettings();
    EXPECT_EQ(IniFile::Load(iniPath()).value("TarvikSettings", "WindowTop"), "10");
}

TEST_F(SettingsStoreTest, CredentialsAreStoredEnciphered) {
    SettingsStore store(iniPath());
    store.settings().Username = "abcdefgh";
    store.settings().Password = "";
    store.settings().Servers[0].Username = "server-user";
    store.settings().Servers[0].Password = "server-password";
    store.settings().ApiKey = "0123456789abcdef0123456789abcdef";
    store.settings().Indexer2ApiKey = "second-indexer-key";
    store.settings().Indexer3ApiKey = "third-indexer-key";
    store.SaveSettings();

    auto file = IniFile::Load(iniPath());
    // An 8-character Username takes two cipher blocks, or 24 Base64 characters, and the empty
    // Password takes one block, or 12 characters, by the stored-length rule.
    EXPECT_EQ(file.value("TarvikSettings", "Username")->size(), 24u);
    EXPECT_EQ(file.value("TarvikSettings", "Password")->size(), 12u);
    EXPECT_EQ(cipher_.decipher(*file.value("TarvikSettings", "Username")), "abcdefgh");
    auto text = stored();
    // No secret appears in plain text anywhere in the file; the 32-character API key is searched
    // for by its first 16 characters.
    for (const char* secret : {"abcdefgh", "server-user", "server-password", "0123456789abcdef",
                               "second-indexer-key", "third-indexer-key"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(SettingsStore(iniPath()).settings().ApiKey, "0123456789abcdef0123456789abcdef");
}

TEST_F(SettingsStoreTest, TheDownloadDirectoryLosesItsTrailingSeparator) {
    struct Case {
        const char* entered;
        const char* stored;
    };
    // Runs of trailing '/' or '\' are trimmed, but a root made only of separators keeps one '/'.
    // Both the save and SetSettingsField apply this rule, and the save also updates the value held
    // in memory.
    const Case cases[] = {
        {"/home/me/news/", "/home/me/news"},
        {"/home/me/news//", "/home/me/news"},
        {"C:\\News\\", "C:\\News"},
        {"/", "/"},
        {"//", "/"},
        {"/plain", "/plain"},
    };
    for (const auto& c : cases) {
        SettingsStore store(iniPath());
        store.settings().DownloadDirectory = c.entered;
        store.SaveSettings();
        EXPECT_EQ(IniFile::Load(iniPath()).value("TarvikSettings", "DownloadDirectory"), c.stored)
            << c.entered;
        EXPECT_EQ(store.settings().DownloadDirectory, c.stored);

        Settings settings;
        ASSERT_TRUE(SetSettingsField(settings, "DownloadDirectory", c.entered, nullptr));
        EXPECT_EQ(settings.DownloadDirectory, c.stored);
    }
}

TEST_F(SettingsStoreTest, AFailedSaveThrowsAndLeavesTheFileAlone) {
    // A file whose folder does not exist cannot be saved, and the save throws FileError.
    SettingsStore missingFolder(dir_ / "no-such-folder" / "tarvik.INI");
    EXPECT_THROW(missingFolder.SaveSettings(), FileError);

    write("[TarvikSettings]\nWindowTop=5\n");
    SettingsStore store(iniPath());
    store.settings().WindowTop = 6;
    // A value holding a line break cannot be written as one line, so the save throws FileError.
    // The file keeps its earlier text even though WindowTop changed too.
    store.settings().Servers[0].Hostname = "evil\n[TarvikSettings]";
    EXPECT_THROW(store.SaveSettings(), FileError);
    EXPECT_EQ(stored(), "[TarvikSettings]\nWindowTop=5\n");
}

TEST(SettingsFields, NamesFollowTheFileOrder) {
    const auto& names = SettingsFieldNames();
    // 33 general fields, plus nine per server for three servers. The index checks pin the order to
    // the file layout, where names[4] is the field behind the WindowState key.
    ASSERT_EQ(names.size(), 33u + 3u * 9u);
    EXPECT_EQ(names.front(), "Username");
    EXPECT_EQ(names[4], "WindowMaximized");
    EXPECT_EQ(names[17], "Grid2ProgessWidth");
    EXPECT_EQ(names[22], "ServiceURL");
    EXPECT_EQ(names[23], "DesktopNotices");
    EXPECT_EQ(names[24], "ServiceKind");
    EXPECT_EQ(names[29], "Indexer3ApiKey");
    EXPECT_EQ(names[30], "HoldRecoveryFiles");
    EXPECT_EQ(names[31], "DeleteAfterUnpack");
    EXPECT_EQ(names[32], "DirectUnpack");
    EXPECT_EQ(names[33], "Server1Hostname");
    EXPECT_EQ(names.back(), "Server3Pipelining");
}

TEST(SettingsFields, SetAndGetByName) {
    Settings settings;
    struct Case {
        const char* name;
        const char* value;
        const char* shown;
    };
    // Flags accept true, TRUE and false as well as 0 and 1, and are shown as 1 or 0. Secret text
    // is kept as entered, spaces included.
    const Case cases[] = {
        {"WindowMaximized", "true", "1"},
        {"WindowMaximized", "0", "0"},
        {"Server2SSL", "TRUE", "1"},
        {"Server2SSL", "false", "0"},
        {"Server1Pipelining", "0", "0"},
        {"Server1Pipelining", "true", "1"},
        {"RegisterNZB", "1", "1"},
        {"Server3Connect", "8", "8"},
        {"Server1Port", "563", "563"},
        {"WindowTop", "-40", "-40"},
        {"Server1Password", "p w", "p w"},
        {"ServiceURL", "https://index.example", "https://index.example"},
        {"ServiceKind", "newznab", "newznab"},
        {"ServiceKind", "tarvik", "tarvik"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_TRUE(SetSettingsField(settings, c.name, c.value, &error)) << c.name << ": " << error;
        EXPECT_EQ(GetSettingsField(settings, c.name), c.shown) << c.name;
    }
    EXPECT_EQ(settings.Servers[2].Connect, 8);
    EXPECT_EQ(settings.Servers[0].Password, "p w");
}

TEST(SettingsFields, RefusesUnknownNamesAndBadValues) {
    // Field names are exact, so a lower-case name, the file key WindowState and a fourth server
    // are unknown. Bad values include empty text or a word where a number is needed, an int
    // overflow, flag 2, out-of-range Connect, Port and window sizes, a line break in a host name,
    // and a ServiceKind other than the two exact words.
    const std::pair<const char*, const char*> bad[] = {
        {"NoSuchField", "1"},         {"username", "x"},        {"WindowState", "1"},
        {"Server4Hostname", "h"},     {"WindowTop", "ten"},     {"WindowTop", ""},
        {"WindowTop", "99999999999"}, {"RegisterNZB", "yes"},   {"RegisterNZB", "2"},
        {"Server1Connect", "0"},      {"Server1Connect", "51"}, {"Server1Port", "70000"},
        {"Server1Hostname", "a\nb"},  {"WindowWidth", "0"},     {"WindowHeight", "-20"},
        {"Server1Port", "0"},         {"ServiceKind", "nntp"},  {"ServiceKind", ""},
        {"ServiceKind", "NEWZNAB"},
    };
    for (const auto& [name, value] : bad) {
        Settings settings;
        std::string error;
        EXPECT_FALSE(SetSettingsField(settings, name, value, &error)) << name << "=" << value;
        EXPECT_FALSE(error.empty()) << name;
        // A refused set leaves every field at its default, so a failure changes nothing.
        expectAllFieldsEqual(settings, Settings{});
    }
    Settings settings;
    // A null error pointer is allowed and the call still returns false.
    EXPECT_FALSE(SetSettingsField(settings, "WindowTop", "x", nullptr)); // no message wanted
}

TEST(SettingsFields, SecretsAreTheCredentialsAndApiKeys) {
    std::vector<std::string> secrets;
    for (const auto& name : SettingsFieldNames()) {
        if (IsSecretSettingsField(name))
            secrets.push_back(name);
    }
    // Secrets come in field order: the account, the three API keys, then each server's username
    // and password.
    EXPECT_EQ(secrets,
              (std::vector<std::string>{"Username", "Password", "ApiKey", "Indexer2ApiKey", "Indexer3ApiKey",
                                        "Server1Username", "Server1Password", "Server2Username",
                                        "Server2Password", "Server3Username", "Server3Password"}));
    EXPECT_FALSE(IsSecretSettingsField("NoSuchField"));
}

} // namespace
} // namespace tarvik

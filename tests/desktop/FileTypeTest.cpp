// The file-type registration in the freedesktop form, against real files: the user's data and
// configuration folders point at temporary folders, and the desktop's own tools read the result
// where they are installed.
#include "desktop/FileType.h"
#include "support/CliRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ReadFileOrEmpty;

// Tests check the generated files by substring, so the order of other lines does not matter.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// True only when the file exists and the current user may execute it; checks that need system
// tools are skipped otherwise.
bool installed(const std::string& program) {
    return ::access(program.c_str(), X_OK) == 0;
}

// XDG folders of a user of our own; the desktop is left unnamed, so the xdg tools use the
// freedesktop files rather than one desktop's settings.
class FileTypeTest : public ::testing::Test {
protected:
    // Each test gets its own home before anything is registered. Unsetting XDG_DATA_DIRS leaves
    // the xdg tools on the spec's default system data folders.
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        ::unsetenv("XDG_DATA_DIRS");
        for (const char* variable : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                     "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"})
            ::unsetenv(variable);
    }

    // These paths are built from home on every call and may not exist yet.
    fs::path dataHome() const { return home / "data"; }
    fs::path configHome() const { return home / "config"; }
    fs::path mimeapps() const { return configHome() / "mimeapps.list"; }
    fs::path entry(const std::string& id) const { return dataHome() / "applications" / id; }

    // A fresh copy on each call, so a test that changes OpenWith does not affect the others.
    TFileType nzbType() const {
        TFileType type;
        type.SetFileExtension("nzb");
        type.Description = "NZB File";
        type.OpenWith = "/opt/tarvik/bin/tarvik";
        type.UseDde = true;
        type.DdeCommand = "[Open(%1)]";
        type.DdeTopic = "Tarvik";
        return type;
    }

    // The test user's home; the data and config folders live below it.
    test::TempDir home;
};

// A leading dot is added only when it is missing, an empty extension stays empty, and the letter
// case is kept.
TEST(FileTypeProperties, ExtensionIsStoredWithItsDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"nzb", ".nzb"}, {".nzb", ".nzb"}, {"", ""}, {"ABC", ".ABC"}};
    for (const auto& [given, stored] : cases) {
        TFileType type;
        type.SetFileExtension(given);
        EXPECT_EQ(type.FileExtension(), stored) << given;
    }
}

// CompleteDefaults reports the extension before the program. The description is derived as soon as
// an extension exists, which is why it is already set when the program check throws.
TEST(FileTypeProperties, MissingRequiredPropertiesAreNamed) {
    TFileType type;
    type.OpenWith = "/usr/bin/tarvik";
    try {
        type.CompleteDefaults();
        FAIL() << "no error without an extension";
    } catch (const FileTypeError& error) {
        EXPECT_STREQ(error.what(), "TFileType.FileExtension has not been set");
    }
    type.OpenWith.clear();
    type.SetFileExtension("abc");
    try {
        type.CompleteDefaults();
        FAIL() << "no error without a program";
    } catch (const FileTypeError& error) {
        EXPECT_STREQ(error.what(), "TFileType.OpenWith has not been set");
    }
    // The description was filled before the missing program was found.
    EXPECT_EQ(type.Description, "abc File");
    // UnregisterType has its own wording for the same missing extension, with "property" in it.
    try {
        TFileType().UnregisterType();
        FAIL() << "unregistering without an extension";
    } catch (const FileTypeError& error) {
        EXPECT_STREQ(error.what(), "TFileType.FileExtension property has not been set");
    }
}

// Derived defaults: Description is the extension without its dot plus " File", Verb is "Open", and
// MenuText is '&' plus Verb. DdeCommand and DdeApplication are filled only when UseDde is set;
// DdeApplication is the program's file name without its extension, so viewer.bin gives "viewer".
TEST(FileTypeProperties, DefaultsFillOnlyEmptyValuesAndDdeOnlyWithDde) {
    TFileType plain;
    plain.SetFileExtension(".abc");
    plain.OpenWith = "/usr/local/bin/viewer.bin";
    ASSERT_TRUE(plain.CompleteDefaults());
    EXPECT_EQ(plain.Description, "abc File");
    EXPECT_EQ(plain.Verb, "Open");
    EXPECT_EQ(plain.MenuText, "&Open");
    EXPECT_EQ(plain.DdeCommand, "");
    EXPECT_EQ(plain.DdeApplication, "");
    EXPECT_EQ(plain.DdeTopic, "");

    TFileType dde;
    dde.SetFileExtension("abc");
    dde.OpenWith = "/usr/local/bin/viewer.bin";
    // A custom verb carries into MenuText as "&Play", and a topic that is already set is not
    // replaced.
    dde.Verb = "Play";
    dde.DdeTopic = "Mine";
    dde.UseDde = true;
    dde.CompleteDefaults();
    EXPECT_EQ(dde.MenuText, "&Play");
    EXPECT_EQ(dde.DdeCommand, "[Open(%1)]");
    EXPECT_EQ(dde.DdeApplication, "viewer");
    EXPECT_EQ(dde.DdeIfExec, "");
    EXPECT_EQ(dde.DdeTopic, "Mine");
}

// ShellEntries lists key and value pairs in registry form, with backslash-separated keys; the
// command quotes both the program and %1.
TEST(FileTypeProperties, ShellEntriesOfTheNzbRegistrationAndOfAPlainType) {
    TFileType nzb;
    nzb.SetFileExtension(".nzb");
    nzb.Description = "NZB File";
    nzb.OpenWith = "/usr/bin/tarvik";
    nzb.UseDde = true;
    nzb.DdeCommand = "[Open(%1)]";
    nzb.DdeTopic = "Tarvik";
    const std::vector<std::pair<std::string, std::string>> expected{
        {".nzb", "NZB File"},
        {"NZB File", "NZB File"},
        {"NZB File\\DefaultIcon", "/usr/bin/tarvik,0"},
        {"NZB File\\Shell\\Open", "&Open"},
        {"NZB File\\Shell\\Open\\Command", "\"/usr/bin/tarvik\" \"%1\""},
        {"NZB File\\Shell\\Open\\ddeexec", "[Open(%1)]"},
        {"NZB File\\Shell\\Open\\ddeexec\\Application", "tarvik"},
        {"NZB File\\Shell\\Open\\ddeexec\\IfExec", ""},
        {"NZB File\\Shell\\Open\\ddeexec\\Topic", "Tarvik"},
    };
    EXPECT_EQ(nzb.ShellEntries(), expected);

    // Without DDE only the five base entries remain: the extension at index 0 and the verb's menu
    // text at index 3.
    TFileType abc;
    abc.SetFileExtension(".abc");
    abc.OpenWith = "/usr/bin/tarvik";
    auto entries = abc.ShellEntries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], std::make_pair(std::string(".abc"), std::string("abc File")));
    EXPECT_EQ(entries[3], std::make_pair(std::string("abc File\\Shell\\Open"), std::string("&Open")));
    for (const auto& [key, value] : entries)
        EXPECT_FALSE(contains(key, "ddeexec")) << key;
}

// An extension the MIME database does not know gets application/x-abc, a desktop entry named
// tarvik-abc.desktop, a MIME package that globs *.abc, and both a default and an added
// association. Unregistering removes the entry and the package.
TEST_F(FileTypeTest, UnknownExtensionGetsADesktopEntryWithoutDdeLinesAndAMimePackage) {
    TFileType abc;
    abc.SetFileExtension(".abc");
    abc.OpenWith = "/opt/tarvik/bin/tarvik";
    ASSERT_TRUE(abc.RegisterType());

    const std::string text = ReadFileOrEmpty(entry("tarvik-abc.desktop"));
    EXPECT_TRUE(contains(text, "[Desktop Entry]\n")) << text;
    EXPECT_TRUE(contains(text, "Exec=\"/opt/tarvik/bin/tarvik\" %f\n")) << text;
    EXPECT_TRUE(contains(text, "MimeType=application/x-abc;\n")) << text;
    EXPECT_TRUE(contains(text, "Comment=Open abc File\n")) << text;
    EXPECT_TRUE(contains(text, "Icon=tarvik\n")) << text;
    EXPECT_FALSE(contains(text, "Dde")) << text;

    const std::string package = ReadFileOrEmpty(dataHome() / "mime/packages/tarvik-abc.xml");
    EXPECT_TRUE(contains(package, "<mime-type type=\"application/x-abc\">")) << package;
    EXPECT_TRUE(contains(package, "<glob pattern=\"*.abc\"/>")) << package;
    EXPECT_EQ(ReadFileOrEmpty(mimeapps()), "[Default Applications]\napplication/x-abc=tarvik-abc.desktop;\n\n"
                                           "[Added Associations]\napplication/x-abc=tarvik-abc.desktop;\n");
    // The lookup goes through the installed MIME database, so it is checked only where
    // update-mime-database exists.
    if (installed("/usr/bin/update-mime-database")) {
        EXPECT_EQ(TFileType::KnownMimeType(".abc"), "application/x-abc");
    }

    ASSERT_TRUE(abc.UnregisterType());
    EXPECT_FALSE(fs::exists(entry("tarvik-abc.desktop")));
    EXPECT_FALSE(fs::exists(dataHome() / "mime/packages/tarvik-abc.xml"));
    if (installed("/usr/bin/update-mime-database")) {
        EXPECT_EQ(TFileType::KnownMimeType(".abc"), "");
    }
}

// A known type reuses application/x-nzb and writes no package. The DDE settings have no
// freedesktop equivalent, so they are stored as X-Tarvik- keys in the entry.
TEST_F(FileTypeTest, NzbRegistrationUsesTheKnownTypeAndWritesNoPackage) {
    auto type = nzbType();
    ASSERT_TRUE(type.RegisterType());
    const std::string text = ReadFileOrEmpty(entry("tarvik-nzb.desktop"));
    EXPECT_TRUE(contains(text, "MimeType=application/x-nzb;\n")) << text;
    EXPECT_TRUE(contains(text, "X-Tarvik-DdeCommand=[Open(%1)]\n")) << text;
    EXPECT_TRUE(contains(text, "X-Tarvik-DdeApplication=tarvik\n")) << text;
    EXPECT_TRUE(contains(text, "X-Tarvik-DdeIfExec=\n")) << text;
    EXPECT_TRUE(contains(text, "X-Tarvik-DdeTopic=Tarvik\n")) << text;
    EXPECT_FALSE(fs::exists(dataHome() / "mime/packages")) << "a package for a type the database knows";
}

// Users keep mimeapps.list among their dotfiles: a link into a dotfiles folder (absolute,
// relative, or a chain of both) stays a link whose target gets the registration and keeps its mode,
// and so does a plain file of the user's own mode.
TEST_F(FileTypeTest, RegisteringWritesThroughLinksAndKeepsTheFilesMode) {
    // In links, a target that starts with '@' is an absolute path below home; any other target is
    // stored relative to the link's own folder.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link (below home) -> what it names
        const char* file;                                       // the file itself, below home
        fs::perms mode;
    };
    const std::vector<Case> cases = {
        {"plain file", {}, "config/mimeapps.list", fs::perms::owner_read | fs::perms::owner_write},
        {"absolute link",
         {{"config/mimeapps.list", "@dotfiles/mimeapps.list"}},
         "dotfiles/mimeapps.list",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"relative link",
         {{"config/mimeapps.list", "../dotfiles/mimeapps.list"}},
         "dotfiles/mimeapps.list",
         fs::perms::owner_read | fs::perms::owner_write},
        {"chain of links",
         {{"config/mimeapps.list", "../stow/mimeapps.list"},
          {"stow/mimeapps.list", "@dotfiles/mimeapps.list"}},
         "dotfiles/mimeapps.list",
         fs::perms::owner_read | fs::perms::owner_write},
    };
    // The editor default is there to show that existing lines survive registration.
    const std::string before = "[Default Applications]\ntext/plain=editor.desktop;\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty config, dotfiles and stow folders; the last two are removed
        // at the end of the loop.
        fs::remove_all(configHome());
        for (const char* folder : {"config", "dotfiles", "stow"})
            fs::create_directories(home / folder);
        const fs::path file = home / c.file;
        { std::ofstream(file) << before; }
        fs::permissions(file, c.mode);
        for (const auto& [link, target] : c.links)
            fs::create_symlink(target.starts_with('@') ? home / target.substr(1) : fs::path(target),
                               home / link);

        ASSERT_TRUE(nzbType().RegisterType());
        for (const auto& [link, target] : c.links)
            EXPECT_TRUE(fs::is_symlink(home / link)) << link << " is no longer a link";
        const std::string after = ReadFileOrEmpty(file);
        EXPECT_TRUE(contains(after, "text/plain=editor.desktop;")) << after;
        EXPECT_TRUE(contains(after, "application/x-nzb=tarvik-nzb.desktop;")) << after;
        // The target keeps the exact mode it had, group-read included.
        EXPECT_EQ(fs::status(file).permissions(), c.mode);
        fs::remove_all(home / "dotfiles");
        fs::remove_all(home / "stow");
    }
}

// Another program's default for the type, its other types, comments and its own desktop entry
// all outlive our registration and its removal; the file comes back as it was.
TEST_F(FileTypeTest, UnregisteringLeavesAnotherProgramsLinesAndEntryAlone) {
    // The prior file holds a comment, another program's default for x-nzb, an association list
    // with two programs, and a removed association.
    const std::string before = "# kept as written\n"
                               "[Default Applications]\n"
                               "text/plain=editor.desktop;\n"
                               "application/x-nzb=other-reader.desktop;\n"
                               "\n"
                               "[Added Associations]\n"
                               "image/png=viewer.desktop;other-reader.desktop;\n"
                               "\n"
                               "[Removed Associations]\n"
                               "application/x-nzb=unwanted.desktop;\n";
    fs::create_directories(configHome());
    { std::ofstream(mimeapps()) << before; }
    fs::create_directories(entry("x").parent_path());
    { std::ofstream(entry("other-reader.desktop")) << "[Desktop Entry]\nType=Application\nName=Other\n"; }

    auto type = nzbType();
    ASSERT_TRUE(type.RegisterType());
    const std::string registered = ReadFileOrEmpty(mimeapps());
    // Our entry goes in front of the existing default for the type, and the other program stays
    // listed after it.
    EXPECT_TRUE(contains(registered, "application/x-nzb=tarvik-nzb.desktop;other-reader.desktop;\n"))
        << registered;
    // The added association is appended at the end of its section, before the blank line that
    // separates it from the next section.
    EXPECT_TRUE(contains(registered, "[Added Associations]\nimage/png=viewer.desktop;other-reader.desktop;\n"
                                     "application/x-nzb=tarvik-nzb.desktop;\n\n"))
        << registered;
    // Registering twice lists us once.
    ASSERT_TRUE(type.RegisterType());
    // A second registration must leave the file byte for byte as it was after the first.
    EXPECT_EQ(ReadFileOrEmpty(mimeapps()), registered);

    TFileType remove;
    // Here the extension is given in upper case and without a dot, and it must still remove what
    // ".nzb" registered.
    remove.SetFileExtension("NZB");
    ASSERT_TRUE(remove.UnregisterType()) << "the extension's case does not matter";
    // Unregistering restores the file exactly, comment and blank lines included.
    EXPECT_EQ(ReadFileOrEmpty(mimeapps()), before);
    EXPECT_FALSE(fs::exists(entry("tarvik-nzb.desktop")));
    EXPECT_TRUE(fs::exists(entry("other-reader.desktop")));
}

// An entry at our file name that this code did not write is kept, even though its name matches.
TEST_F(FileTypeTest, AnEntryOfOurNameThatWeDidNotWriteStays) {
    fs::create_directories(entry("x").parent_path());
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Hand made\nExec=true\n";
    { std::ofstream(entry("tarvik-nzb.desktop")) << foreign; }
    TFileType type;
    type.SetFileExtension(".nzb");
    ASSERT_TRUE(type.UnregisterType());
    EXPECT_EQ(ReadFileOrEmpty(entry("tarvik-nzb.desktop")), foreign);
}

TEST_F(FileTypeTest, UnregisteringWhatWasNeverRegisteredChangesNothing) {
    TFileType type;
    type.SetFileExtension(".nzb");
    EXPECT_TRUE(type.UnregisterType());
    EXPECT_FALSE(fs::exists(dataHome()));
    EXPECT_FALSE(fs::exists(configHome()));

    fs::create_directories(configHome());
    const std::string unrelated = "[Default Applications]\ntext/plain=editor.desktop;\n";
    { std::ofstream(mimeapps()) << unrelated; }
    EXPECT_TRUE(type.UnregisterType());
    EXPECT_EQ(ReadFileOrEmpty(mimeapps()), unrelated);
}

// The variables are changed after SetUp, so the folders must be read at call time; the nested
// folders do not exist yet and must be created.
TEST_F(FileTypeTest, FoldersAreFoundAtTheTimeOfTheCallAndCreatedWhenMissing) {
    const fs::path deep = home / "a/b/c";
    ::setenv("XDG_DATA_HOME", (deep / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (deep / "config").c_str(), 1);
    auto type = nzbType();
    ASSERT_TRUE(type.RegisterType());
    EXPECT_TRUE(fs::exists(deep / "data/applications/tarvik-nzb.desktop"));
    EXPECT_TRUE(fs::exists(deep / "config/mimeapps.list"));

    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // When the XDG variables are unset, the defaults are HOME/.local/share and HOME/.config.
    EXPECT_EQ(TFileType::DataHome(), home.path() / ".local/share");
    EXPECT_EQ(TFileType::ConfigHome(), home.path() / ".config");
}

// A regular file at the config path makes the write fail, and the FileTypeError message must
// contain that path.
TEST_F(FileTypeTest, AFileThatCannotBeWrittenIsReportedByName) {
    // A plain file where the configuration folder should be.
    std::ofstream(configHome()) << "not a folder";
    auto type = nzbType();
    try {
        type.RegisterType();
        FAIL() << "registered into a file";
    } catch (const FileTypeError& error) {
        EXPECT_TRUE(contains(error.what(), configHome().string())) << error.what();
    }
}

// The program path is one argument of the Exec line whatever it holds.
TEST_F(FileTypeTest, ProgramPathIsQuotedForTheExecLine) {
    // The Exec line uses two levels of escaping. Inside the quotes, '"', '$', '`' and '\' get a
    // backslash, and that backslash is then doubled at string level; '%' is doubled. So a"b
    // becomes a\\"b in the file, and one backslash becomes four.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/My Programs/tarvik", "Exec=\"/opt/My Programs/tarvik\" %f\n"},
        {"/opt/100%/tarvik", "Exec=\"/opt/100%%/tarvik\" %f\n"},
        {"/opt/a\"b$c`d/tarvik", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/tarvik\" %f\n"},
        {"/opt/back\\slash/tarvik", "Exec=\"/opt/back\\\\\\\\slash/tarvik\" %f\n"},
    };
    for (const auto& [program, line] : cases) {
        auto type = nzbType();
        type.OpenWith = program;
        ASSERT_TRUE(type.RegisterType());
        const std::string text = ReadFileOrEmpty(entry("tarvik-nzb.desktop"));
        EXPECT_TRUE(contains(text, line)) << program << "\n" << text;
        // Where the validator is installed, it must also accept each quoted line.
        if (installed("/usr/bin/desktop-file-validate")) {
            auto check =
                test::RunProgram("/usr/bin/desktop-file-validate", {entry("tarvik-nzb.desktop").string()});
            EXPECT_EQ(check.exitCode, 0) << program << "\n" << check.out << check.err;
        }
    }
}

// The test needs both tools and skips without them. After registering, xdg-mime must name our
// entry as the default for application/x-nzb.
TEST_F(FileTypeTest, TheDesktopsToolsSeeTheRegistration) {
    if (!installed("/usr/bin/xdg-mime") || !installed("/usr/bin/desktop-file-validate"))
        GTEST_SKIP() << "xdg-utils or desktop-file-utils is not installed";
    auto type = nzbType();
    ASSERT_TRUE(type.RegisterType());
    auto validate =
        test::RunProgram("/usr/bin/desktop-file-validate", {entry("tarvik-nzb.desktop").string()});
    EXPECT_EQ(validate.exitCode, 0) << validate.out << validate.err;
    auto query = test::RunProgram("/usr/bin/xdg-mime", {"query", "default", "application/x-nzb"});
    EXPECT_EQ(query.out, "tarvik-nzb.desktop\n") << query.err;

    ASSERT_TRUE(type.UnregisterType());
    query = test::RunProgram("/usr/bin/xdg-mime", {"query", "default", "application/x-nzb"});
    // After unregistering, the query only has to stop naming our entry; it may still name a
    // default from the system folders.
    EXPECT_NE(query.out, "tarvik-nzb.desktop\n");
}

} // namespace
} // namespace tarvik

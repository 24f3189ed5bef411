// The settings dialog offscreen, on a profile folder and desktop folders of its own, against the
// real index service, the NNTP test server and (when it runs) the local INN.
#include "gui/SettingsDialog.h"

#include "core/settings/Settings.h"
#include "gui/UpDown.h"
#include "support/CliRunner.h"
#include "support/IndexServer.h"
#include "support/LocalInn.h"
#include "support/NntpTestServer.h"
#include "support/TempDir.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ReadFileOrEmpty;
using test::TempDir;

// One message as the dialog would have shown it. The defaulted == lets whole vectors of them be
// compared in one expectation.
struct Shown {
    MessageKind kind;
    std::string text;
    bool operator==(const Shown&) const = default;
};

// Found by Google Test through argument-dependent lookup, so a failure prints each message as its
// kind number and quoted text.
void PrintTo(const Shown& shown, std::ostream* out) {
    *out << static_cast<int>(shown.kind) << ":\"" << shown.text << "\"";
}

Shown Plain(std::string text) {
    return {MessageKind::Plain, std::move(text)};
}

Shown Information(std::string text) {
    return {MessageKind::Information, std::move(text)};
}

// Points an environment variable elsewhere for the life of the object.
class ScopedEnv {
public:
    // The old value is saved only when the variable exists; setenv with 1 overwrites it in either
    // case.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Restores the saved value, or removes the variable when there was none before, so later tests
    // see the environment unchanged.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the fixture passes string
    // literals.
    const char* name_;
    // Empty means the variable was unset before construction.
    std::optional<std::string> old_;
};

// Every file below `folder` with its contents, to see whether anything was written.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    // A folder that does not exist yields an empty map, the same as an empty folder. Keys are
    // paths relative to the folder, and only regular files are read.
    std::map<std::string, std::string> files;
    if (!fs::exists(folder))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = ReadFileOrEmpty(entry.path());
    return files;
}

class SettingsDialogTest : public ::testing::Test {
protected:
    // The dialog, SettingsStore and the command-line tool are all given this one file inside the
    // test's own profile folder.
    fs::path settingsFile() const { return profile_ / "tarvik.INI"; }

    // Each call replaces dialog_, destroying any earlier dialog, and builds a new one from the
    // file. The services feed every message into shown_ and answer the choosers from the members,
    // read at the moment of the click.
    SettingsDialog& open() {
        SettingsDialogServices services(settingsFile());
        services.showMessage = [this](QWidget*, MessageKind kind, const QString& text) {
            shown_.push_back({kind, text.toStdString()});
        };
        // Records where the chooser would start and returns chosenFolder_; an empty value stands
        // for a cancelled choice.
        services.chooseFolder = [this](QWidget*, const QString& start) {
            folderStarts_.push_back(start.toStdString());
            return chosenFolder_;
        };
        services.chooseCAFile = [this](QWidget*, const QString& start) {
            caFileStarts_.push_back(start.toStdString());
            return chosenCAFile_;
        };
        // A fixed program path that the registration tests search for in the desktop files.
        services.programFile = QStringLiteral("/opt/tarvik/tarvik");
        dialog_ = std::make_unique<SettingsDialog>(std::move(services));
        dialog_->show();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
        return *dialog_;
    }

    template <class Widget> Widget* find(const std::string& name) {
        auto* widget = dialog_->findChild<Widget*>(QString::fromStdString(name));
        // A missing widget is reported by name but still returns null, so callers that dereference
        // must check for it themselves.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit* edit(const std::string& name) { return find<QLineEdit>(name); }
    QCheckBox* box(const std::string& name) { return find<QCheckBox>(name); }
    UpDown* upDown(int server) { return find<UpDown>("UpDown" + std::to_string(server)); }
    void click(const std::string& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        // A check box takes clicks on its mark and caption only, not on the rest of its cell.
        const QPoint where =
            qobject_cast<QCheckBox*>(button) ? QPoint(6, button->height() / 2) : button->rect().center();
        // Other buttons are clicked at their centre.
        QTest::mouseClick(button, Qt::LeftButton, {}, where);
    }
    // Replaces the edit's text as typing would.
    void type(const std::string& name, const std::string& text) {
        auto* field = edit(name);
        ASSERT_NE(field, nullptr);
        // Select-all and Delete clear the field through key events, so an empty text leaves the
        // field empty, which the empty-port case relies on.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, QString::fromStdString(text));
    }
    void clickUpDown(int server, const char* arrow, int times) {
        // The arrows are found by object name, "Up" or "Down"; each click moves one step within
        // the limits of 1 to 50.
        auto* button = upDown(server)->findChild<QAbstractButton*>(QString::fromUtf8(arrow));
        ASSERT_NE(button, nullptr);
        for (int i = 0; i < times; ++i)
            QTest::mouseClick(button, Qt::LeftButton);
    }
    std::string serverTestButton(int server) const { return "SpeedButton" + std::to_string(server + 3); }

    // Members are built in declaration order, so desktop_ exists before the two ScopedEnv objects
    // point the XDG folders into it. In reverse order at the end, the variables are restored
    // before the folder is removed.
    TempDir profile_;
    TempDir desktop_; // the XDG folders, so that nothing reaches the real desktop
    ScopedEnv dataHome_{"XDG_DATA_HOME", (desktop_ / "data").string()};
    ScopedEnv configHome_{"XDG_CONFIG_HOME", (desktop_ / "config").string()};
    // Every message the dialog showed, in order. open() does not clear it, so tests clear it
    // themselves between steps.
    std::vector<Shown> shown_;
    QString chosenFolder_;
    // Empty by default, so an unset choice acts as a cancel.
    QString chosenCAFile_;
    std::vector<std::string> folderStarts_;
    std::vector<std::string> caFileStarts_;
    std::unique_ptr<SettingsDialog> dialog_;
};

TEST_F(SettingsDialogTest, ControlsCarryTheirNamesCaptionsAndLimits) {
    open();
    EXPECT_EQ(dialog_->windowTitle().toStdString(), "Configuration Settings");
    EXPECT_EQ(find<QGroupBox>("TarvikBox")->title().toStdString(), "Tarvik Settings");
    EXPECT_EQ(find<QGroupBox>("NewsgroupBox")->title().toStdString(), "Newsgroup Servers Settings");
    EXPECT_EQ(box("CheckBox1")->text().toStdString(), "Register NZB File Type");
    EXPECT_EQ(find<QWidget>("SpeedButton8")->toolTip().toStdString(), "Open Directory");
    for (const char* name :
         {"TarvikPasswordEdit", "Hostname1PasswordEdit", "Hostname2PasswordEdit", "Hostname3PasswordEdit"})
        EXPECT_EQ(edit(name)->echoMode(), QLineEdit::Password) << name;
    for (int server = 1; server <= 3; ++server) {
        const std::string n = std::to_string(server);
        EXPECT_EQ(box("Hostname" + n + "AuthCheckBox")->text().toStdString(), "Requires Authentication");
        EXPECT_EQ(box("Hostname" + n + "PipeliningCheckBox")->text().toStdString(), "Pipelining");
        // Pipelining is ticked by default on all three servers.
        EXPECT_TRUE(box("Hostname" + n + "PipeliningCheckBox")->isChecked()) << "on unless switched off";
        EXPECT_EQ(upDown(server)->minimum(), 1);
        EXPECT_EQ(upDown(server)->maximum(), 50);
        // The connection count can be changed only through the arrows; the read-only edit mirrors
        // the position.
        EXPECT_TRUE(edit("Edit" + n)->isReadOnly());
        // Authentication starts unticked, so its username and password fields are disabled.
        EXPECT_FALSE(edit("Hostname" + n + "UsernameEdit")->isEnabled());
        EXPECT_FALSE(edit("Hostname" + n + "PasswordEdit")->isEnabled());
        // 60 clicks overshoot the maximum of 50 on purpose, to show that the count stops there;
        // the 60 Down clicks do the same at 1.
        clickUpDown(server, "Up", 60);
        EXPECT_EQ(upDown(server)->position(), 50);
        EXPECT_EQ(edit("Edit" + n)->text().toStdString(), "50");
        clickUpDown(server, "Down", 60);
        EXPECT_EQ(upDown(server)->position(), 1);
    }
    for (const char* name : {"SpeedButton1", "SpeedButton2", "SpeedButton3", "SpeedButton4", "SpeedButton5",
                             "SpeedButton6", "SpeedButton7"})
        EXPECT_NE(find<QAbstractButton>(name), nullptr);
}

// Every field of the dialog goes into the file and comes back the same through a new settings
// object and through tarvik-cli; the window's keys, which the dialog does not edit, stay.
TEST_F(SettingsDialogTest, EveryFieldRoundTripsThroughTheFile) {
    // Only the file's existence matters on Apply, so its content is never parsed as a certificate.
    const auto caFile = profile_.write("ca.pem", "not checked here");
    {
        SettingsStore store(settingsFile());
        // WindowTop and Grid2ProgessWidth belong to the main window. They are stored here to prove
        // that Apply keeps keys the dialog does not show.
        store.settings().WindowTop = 77;
        store.settings().Grid2ProgessWidth = 61;
        store.settings().Servers[1].Hostname = "old.example";
        store.settings().Servers[1].Auth = true;
        store.settings().Servers[1].Username = "olduser";
        store.settings().Servers[1].Password = "oldpass";
        store.settings().Servers[1].Connect = 5;
        // Server 2 is pre-filled with values that differ from the defaults, so loading each of
        // them into its control can be checked.
        store.settings().Servers[1].Pipelining = false;
        store.SaveSettings();
    }
    open();
    // What the file held comes up in the controls.
    EXPECT_EQ(edit("Hostname2Edit")->text().toStdString(), "old.example");
    EXPECT_TRUE(box("Hostname2AuthCheckBox")->isChecked());
    EXPECT_TRUE(edit("Hostname2UsernameEdit")->isEnabled());
    // A checked authentication box enables the credential fields and gives them a white base
    // colour.
    EXPECT_EQ(edit("Hostname2UsernameEdit")->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(edit("Hostname2UsernameEdit")->text().toStdString(), "olduser");
    EXPECT_EQ(edit("Hostname2PasswordEdit")->text().toStdString(), "oldpass");
    EXPECT_EQ(upDown(2)->position(), 5);
    EXPECT_FALSE(box("Hostname2PipeliningCheckBox")->isChecked());
    EXPECT_EQ(edit("Hostname1PortEdit")->text().toStdString(), "119");
    EXPECT_TRUE(box("NoticesCheckBox")->isChecked()) << "on unless switched off";
    EXPECT_TRUE(box("HoldRecoveryCheckBox")->isChecked()) << "on unless switched off";
    EXPECT_TRUE(box("DeleteAfterUnpackCheckBox")->isChecked()) << "on unless switched off";
    EXPECT_TRUE(box("DirectUnpackCheckBox")->isChecked()) << "on unless switched off";

    type("TarvikUsernameEdit", "reader one");
    type("TarvikPasswordEdit", "pa ss:word*");
    type("ServiceURLEdit", "https://index.example:8443/base");
    click("NewznabCheckBox");
    type("ApiKeyEdit", "0123456789abcdef0123456789abcdef");
    // The blanks around the address are dropped; the stored value appears in expected without
    // them.
    type("Indexer2URLEdit", " https://second-indexer.example ");
    type("Indexer2ApiKeyEdit", "fedcba9876543210fedcba9876543210");
    fs::create_directories(profile_ / "downloads");
    // The trailing slash is dropped on save, as the DownloadDirectory entry in expected shows.
    type("DownloadDirEdit", (profile_ / "downloads/").string());
    type("Hostname1Edit", "news.example.com");
    click("Hostname1AuthCheckBox");
    type("Hostname1UsernameEdit", "newsuser");
    type("Hostname1PasswordEdit", "news:pass");
    // From the minimum of 1, three steps give the stored Server1Connect of 4.
    clickUpDown(1, "Up", 3);
    // Ticking TLS while the port still reads 119 moves it to 563, which is the stored Server1Port.
    click("Hostname1SSLCheckBox");
    type("Hostname1CAFileEdit", caFile.string());
    click("Hostname1PipeliningCheckBox");
    type("Hostname2Edit", "second.example");
    // Unticking authentication empties the stored username and password, so both are saved empty.
    click("Hostname2AuthCheckBox"); // off: the stored credentials go
    // 5 less two steps gives Server2Connect 3; Server 3 goes from 1 up seven steps to 8.
    clickUpDown(2, "Down", 2);
    type("Hostname2PortEdit", "8119");
    type("Hostname3Edit", "third.example");
    clickUpDown(3, "Up", 7);
    // These four boxes start ticked, so one click each saves them as 0.
    click("NoticesCheckBox");
    click("HoldRecoveryCheckBox");
    click("DeleteAfterUnpackCheckBox");
    click("DirectUnpackCheckBox");

    // The dialog filled in, for a look by eye.
    const auto shots = fs::path(TARVIK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    EXPECT_TRUE(dialog_->grab().save(QString::fromStdString((shots / "settings-dialog.png").string())));

    // No message at all is expected after this click: no refusal and no registration message,
    // because CheckBox1 was never touched.
    click("SpeedButton7");
    EXPECT_TRUE(shown_.empty()) << ::testing::PrintToString(shown_);
    EXPECT_TRUE(dialog_->isVisible()); // Apply keeps the dialog open

    const std::map<std::string, std::string> expected{
        {"Username", "reader one"},
        {"Password", "pa ss:word*"},
        {"DownloadDirectory", (profile_ / "downloads").string()},
        {"RegisterNZB", "0"},
        {"WindowTop", "77"},
        {"Grid2ProgessWidth", "61"},
        {"ServiceURL", "https://index.example:8443/base"},
        {"DesktopNotices", "0"},
        {"HoldRecoveryFiles", "0"},
        {"DeleteAfterUnpack", "0"},
        {"DirectUnpack", "0"},
        {"ServiceKind", "newznab"},
        {"ApiKey", "0123456789abcdef0123456789abcdef"},
        {"Indexer2URL", "https://second-indexer.example"},
        {"Indexer2ApiKey", "fedcba9876543210fedcba9876543210"},
        {"Indexer3URL", ""},
        {"Server1Hostname", "news.example.com"},
        {"Server1Auth", "1"},
        {"Server1Connect", "4"},
        {"Server1Username", "newsuser"},
        {"Server1Password", "news:pass"},
        {"Server1Port", "563"},
        {"Server1SSL", "1"},
        {"Server1CAFile", caFile.string()},
        {"Server1Pipelining", "0"},
        {"Server2Hostname", "second.example"},
        {"Server2Auth", "0"},
        {"Server2Connect", "3"},
        {"Server2Username", ""},
        {"Server2Password", ""},
        {"Server2Port", "8119"},
        {"Server2SSL", "0"},
        {"Server2Pipelining", "0"},
        {"Server3Hostname", "third.example"},
        {"Server3Connect", "8"},
        {"Server3Port", "119"},
        {"Server3Pipelining", "1"},
    };
    // A fresh SettingsStore reads the file from disk, so the check covers what was written and not
    // the dialog's own copy.
    SettingsStore reread(settingsFile());
    for (const auto& [field, value] : expected)
        EXPECT_EQ(GetSettingsField(reread.settings(), field), value) << field;

    auto shown = test::RunCli({"--profile", profile_.path().string(), "show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    for (const auto& [field, value] : expected) {
        // The command-line tool prints a secret field that has a value as eight asterisks; a
        // secret field that is empty prints as empty.
        const std::string masked = IsSecretSettingsField(field) && !value.empty() ? "********" : value;
        // The leading and trailing newlines make each match a whole line, so a field name that is
        // a prefix of another cannot match by accident.
        EXPECT_NE(shown.out.find("\n" + field + "=" + masked + "\n"), std::string::npos) << field;
    }

    const std::string onDisk = ReadFileOrEmpty(settingsFile());
    // The account credentials and the server 1 login must not appear in the file as typed.
    for (const char* secret : {"reader one", "pa ss:word*", "newsuser", "news:pass"})
        EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret;
}

TEST_F(SettingsDialogTest, TickingOrUntickingAuthenticationEmptiesTheCredentials) {
    open();
    for (int server = 1; server <= 3; ++server) {
        const std::string n = std::to_string(server);
        auto* user = edit("Hostname" + n + "UsernameEdit");
        auto* password = edit("Hostname" + n + "PasswordEdit");
        const struct {
            bool ticked;
            QColor colour;
        } steps[] = {{true, Qt::white}, {false, QColor(0x80, 0x80, 0x80)}, {true, Qt::white}};
        for (const auto& step : steps) {
            // Text is put back before every click, so both ticking and unticking are seen to empty
            // the fields.
            user->setText(QStringLiteral("someone"));
            password->setText(QStringLiteral("secret"));
            click("Hostname" + n + "AuthCheckBox");
            EXPECT_EQ(box("Hostname" + n + "AuthCheckBox")->isChecked(), step.ticked);
            for (auto* credential : {user, password}) {
                EXPECT_TRUE(credential->text().isEmpty()) << n << step.ticked;
                EXPECT_EQ(credential->isEnabled(), step.ticked) << n;
                EXPECT_EQ(credential->palette().color(QPalette::Base), step.colour) << n << step.ticked;
            }
        }
    }
}

// A screen reader or a keyboard user changes a box through the accessibility interface, which
// toggles it without a mouse click: what the box governs follows all the same.
TEST_F(SettingsDialogTest, BoxesToggledThroughAccessibilityTakeEffect) {
    open();
    const auto toggle = [](QCheckBox* box) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
        ASSERT_NE(accessible, nullptr);
        QAccessibleActionInterface* actions = accessible->actionInterface();
        ASSERT_NE(actions, nullptr);
        // The toggle action must be offered before it is used, so an interface without it fails
        // here and does not pass silently.
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        actions->doAction(QAccessibleActionInterface::toggleAction());
    };
    for (int server = 1; server <= 3; ++server) {
        const std::string n = std::to_string(server);
        auto* user = edit("Hostname" + n + "UsernameEdit");
        auto* password = edit("Hostname" + n + "PasswordEdit");
        toggle(box("Hostname" + n + "AuthCheckBox"));
        ASSERT_TRUE(box("Hostname" + n + "AuthCheckBox")->isChecked());
        for (auto* credential : {user, password}) {
            EXPECT_TRUE(credential->isEnabled()) << n;
            EXPECT_EQ(credential->palette().color(QPalette::Base), QColor(Qt::white)) << n;
        }
        // A plain setChecked call, with no click, also disables the fields, so the box's state
        // change alone drives them.
        box("Hostname" + n + "AuthCheckBox")->setChecked(false);
        EXPECT_FALSE(user->isEnabled()) << n;

        // The port is set to 119 first, so that the TLS toggle through accessibility is seen to
        // move it to 563.
        type("Hostname" + n + "PortEdit", "119");
        toggle(box("Hostname" + n + "SSLCheckBox"));
        EXPECT_EQ(edit("Hostname" + n + "PortEdit")->text().toStdString(), "563") << n;
    }
}

// Assistive technology announces each field by the caption beside it, not by its group's title.
TEST_F(SettingsDialogTest, EveryFieldIsAnnouncedByItsOwnCaption) {
    open();
    // Nine general fields plus six per server, 27 in all. This must match the number of line edits
    // in the dialog, so any new edit without a caption entry fails the count.
    std::vector<std::pair<std::string, std::string>> captions{
        {"TarvikUsernameEdit", "Username:"},       {"TarvikPasswordEdit", "Password:"},
        {"ServiceURLEdit", "Service Address:"},    {"ApiKeyEdit", "API Key:"},
        {"Indexer2URLEdit", "Indexer 2:"},         {"Indexer2ApiKeyEdit", "API Key:"},
        {"Indexer3URLEdit", "Indexer 3:"},         {"Indexer3ApiKeyEdit", "API Key:"},
        {"DownloadDirEdit", "Download Directory:"}};
    for (int server = 1; server <= 3; ++server) {
        const std::string n = std::to_string(server);
        captions.insert(captions.end(), {{"Hostname" + n + "Edit", "Hostname " + n + ":"},
                                         {"Hostname" + n + "PortEdit", "Port:"},
                                         {"Edit" + n, "Connections:"},
                                         {"Hostname" + n + "UsernameEdit", "Username:"},
                                         {"Hostname" + n + "PasswordEdit", "Password:"},
                                         {"Hostname" + n + "CAFileEdit", "CA File:"}});
    }
    EXPECT_EQ(dialog_->findChildren<QLineEdit*>().size(), static_cast<qsizetype>(captions.size()))
        << "a field without a caption here";
    for (const auto& [name, caption] : captions) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(edit(name));
        ASSERT_NE(accessible, nullptr) << name;
        // The name announced is the caption itself, e.g. "Port:", without the group title in front
        // of it.
        EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), caption) << name;
    }
}

TEST_F(SettingsDialogTest, TlsMovesThePlainDefaultPortAndBackOnly) {
    open();
    const struct {
        std::string before;
        std::string afterTick;
        std::string afterUntick;
    } cases[] = {{"119", "563", "119"}, {"8119", "8119", "8119"}, {"443", "443", "443"}};
    for (const auto& c : cases) {
        type("Hostname2PortEdit", c.before);
        click("Hostname2SSLCheckBox");
        EXPECT_EQ(edit("Hostname2PortEdit")->text().toStdString(), c.afterTick) << c.before;
        click("Hostname2SSLCheckBox");
        EXPECT_EQ(edit("Hostname2PortEdit")->text().toStdString(), c.afterUntick) << c.before;
    }
}

TEST_F(SettingsDialogTest, CancelAfterApplyKeepsWhatApplyWrote) {
    open();
    type("Hostname1Edit", "applied.example");
    click("SpeedButton7");
    type("Hostname1Edit", "cancelled.example");
    type("TarvikUsernameEdit", "cancelled");
    // SpeedButton2 hides the dialog with the result Rejected and writes nothing further.
    click("SpeedButton2");
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->result(), QDialog::Rejected);
    SettingsStore reread(settingsFile());
    EXPECT_EQ(reread.settings().Servers[0].Hostname, "applied.example");
    // The username typed after Apply was never written, so the file still holds the empty value.
    EXPECT_EQ(reread.settings().Username, "");
    EXPECT_TRUE(shown_.empty()) << ::testing::PrintToString(shown_);
}

TEST_F(SettingsDialogTest, OkAppliesAsksForARestartAndCloses) {
    open();
    type("Hostname1Edit", "ok.example");
    // SpeedButton1 applies the settings, shows the restart message as a plain message and closes
    // with Accepted.
    click("SpeedButton1");
    EXPECT_EQ(shown_, std::vector<Shown>{Plain("Please restart program for changes to take effect.")});
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);
    EXPECT_EQ(SettingsStore(settingsFile()).settings().Servers[0].Hostname, "ok.example");
}

TEST_F(SettingsDialogTest, RefusedInputIsNamedAndNothingIsWritten) {
    const auto existing = profile_.write("ca.pem", "x");
    // A file is written first, so "before" holds real content that must stay unchanged byte for
    // byte.
    SettingsStore(settingsFile()).SaveSettings();
    const std::string before = ReadFileOrEmpty(settingsFile());
    const struct {
        std::string field, value, message;
    } cases[] = {
        {"Hostname1PortEdit", "0",
         "The port of server 1 (Hostname 1) must be a whole number from 1 to 65535."},
        {"Hostname2PortEdit", "65536",
         "The port of server 2 (Hostname 2) must be a whole number from 1 to 65535."},
        {"Hostname3PortEdit", "nntp",
         "The port of server 3 (Hostname 3) must be a whole number from 1 to 65535."},
        {"Hostname3PortEdit", "",
         "The port of server 3 (Hostname 3) must be a whole number from 1 to 65535."},
        {"ServiceURLEdit", "ftp://index.example", "The service address must begin with http:// or https://."},
        {"ServiceURLEdit", "index.example", "The service address must begin with http:// or https://."},
        {"ServiceURLEdit", "https://", "The service address must begin with http:// or https://."},
        {"Indexer3URLEdit", "indexer.example",
         "The address of indexer 3 must begin with http:// or https://."},
        {"Hostname2CAFileEdit", (profile_ / "missing.pem").string(),
         "The CA file of server 2 (Hostname 2) does not exist: " + (profile_ / "missing.pem").string()},
        {"Hostname2CAFileEdit", profile_.path().string(),
         "The CA file of server 2 (Hostname 2) does not exist: " + profile_.path().string()},
        // Downloads would otherwise land in the default folder without a word.
        {"DownloadDirEdit", (profile_ / "missing/").string(),
         "The download directory \"" + (profile_ / "missing").string() + "\" does not exist."},
        {"DownloadDirEdit", existing.string(),
         "The download directory \"" + existing.string() + "\" is not a folder."},
        {"DownloadDirEdit", "downloads", "The download directory \"downloads\" is not a full path."},
    };
    for (const auto& c : cases) {
        // A new dialog for every case, each with a changed host name and a toggled CheckBox1. Any
        // partial write or registration would then show in the file or in the desktop folders.
        open();
        type("Hostname1Edit", "changed.example");
        click("CheckBox1"); // a registration would follow a valid Apply
        type(c.field, c.value);
        // Cleared after typing, so the comparison that follows sees only the messages the OK click
        // produced.
        shown_.clear();
        click("SpeedButton1"); // OK: Apply refuses, so no restart message and the dialog stays
        EXPECT_EQ(shown_, std::vector<Shown>{Plain(c.message)}) << c.field << "=" << c.value;
        EXPECT_TRUE(dialog_->isVisible());
        EXPECT_EQ(ReadFileOrEmpty(settingsFile()), before) << c.field << "=" << c.value;
        // The desktop folders must stay empty: a refused Apply must not carry out the registration
        // either.
        EXPECT_TRUE(Snapshot(desktop_.path()).empty()) << c.field << "=" << c.value;
    }
    // A CA file that exists passes.
    open();
    shown_.clear();
    type("Hostname2CAFileEdit", existing.string());
    click("SpeedButton7");
    EXPECT_TRUE(shown_.empty()) << ::testing::PrintToString(shown_);
    EXPECT_EQ(SettingsStore(settingsFile()).settings().Servers[1].CAFile, existing.string());
}

// The registration changes only when the box does; Apply with the box as it was leaves the
// desktop's files alone.
TEST_F(SettingsDialogTest, RegistrationFollowsTheBoxOnlyWhenItChanged) {
    open();
    click("SpeedButton7");
    // Apply with the box unchanged writes nothing below the desktop folders.
    EXPECT_TRUE(Snapshot(desktop_.path()).empty());

    click("CheckBox1");
    click("SpeedButton7");
    EXPECT_EQ(shown_, std::vector<Shown>{
                          Information("Tarvik Newsgroup Client was successfully registered with NZB files")});
    const auto registered = Snapshot(desktop_.path());
    ASSERT_FALSE(registered.empty());
    bool opensWithUs = false;
    // Some desktop file must name the program path passed in open(), so opening NZB files leads to
    // this program.
    for (const auto& [file, content] : registered)
        opensWithUs = opensWithUs || content.find("/opt/tarvik/tarvik") != std::string::npos;
    EXPECT_TRUE(opensWithUs) << ::testing::PrintToString(registered);
    EXPECT_TRUE(SettingsStore(settingsFile()).settings().RegisterNZB);

    // Unchanged, in this dialog and in the next one.
    shown_.clear();
    click("SpeedButton7");
    // A new dialog loads the box ticked from the file; Apply in it, with the box left alone,
    // changes no desktop file and shows no message.
    open();
    EXPECT_TRUE(box("CheckBox1")->isChecked());
    click("SpeedButton7");
    EXPECT_TRUE(shown_.empty()) << ::testing::PrintToString(shown_);
    EXPECT_EQ(Snapshot(desktop_.path()), registered);

    click("CheckBox1");
    click("SpeedButton7");
    EXPECT_EQ(shown_,
              std::vector<Shown>{Information("Tarvik Newsgroup Client was successfully unregistered with "
                                             "NZB files. Please restart your computer for the changes to "
                                             "take effect.")});
    // After unregistering, no file left in the desktop folders names the program.
    for (const auto& [file, content] : Snapshot(desktop_.path()))
        EXPECT_EQ(content.find("/opt/tarvik/tarvik"), std::string::npos) << file;
    EXPECT_FALSE(SettingsStore(settingsFile()).settings().RegisterNZB);
}

TEST_F(SettingsDialogTest, AFailedRegistrationIsReportedAndTheBoxIsSavedAsItShows) {
    // The desktop's data folder is a file, so nothing can be written below it.
    const auto blocked = desktop_.write("data", "not a folder");
    open();
    click("CheckBox1");
    click("SpeedButton7");
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].kind, MessageKind::Error);
    const std::string& text = shown_[0].text;
    const std::string head = "Failed to register Tarvik Newsgroup Client with NZB files\nReason: ";
    const std::string tail = "\n\nException Raised In: TForm3.RegisterFileType";
    // The message must be longer than its fixed head and tail together, so the reason between them
    // cannot be empty.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The failure does not stop the box from being saved ticked, as the dialog shows it.
    EXPECT_TRUE(SettingsStore(settingsFile()).settings().RegisterNZB);
}

TEST_F(SettingsDialogTest, FolderAndCAFileButtonsFillTheirEdits) {
    open();
    type("DownloadDirEdit", "/srv/start");
    chosenFolder_ = QStringLiteral("/srv/chosen");
    click("SpeedButton8");
    EXPECT_EQ(edit("DownloadDirEdit")->text().toStdString(), "/srv/chosen");
    // An empty choice leaves the edit's text as it was.
    chosenFolder_.clear(); // cancelled
    click("SpeedButton8");
    EXPECT_EQ(edit("DownloadDirEdit")->text().toStdString(), "/srv/chosen");
    // The chooser starts at the edit's current text: first the typed folder, then the folder
    // chosen by the first click.
    EXPECT_EQ(folderStarts_, (std::vector<std::string>{"/srv/start", "/srv/chosen"}));

    chosenCAFile_ = QStringLiteral("/etc/ssl/news-ca.pem");
    click("Hostname3CAFileButton");
    EXPECT_EQ(edit("Hostname3CAFileEdit")->text().toStdString(), "/etc/ssl/news-ca.pem");
    // Each server's CA button fills only its own edit.
    EXPECT_EQ(edit("Hostname1CAFileEdit")->text().toStdString(), "");
}

// The account as typed, at the address as typed, against the real index service; the file holds
// neither.
TEST_F(SettingsDialogTest, TheServiceTestUsesTheTypedAccount) {
    test::IndexServer service;
    service.addUser("alice", "right pass");
    // The file holds a dead address and a different password, so a pass can come only from the
    // values typed into the dialog. The username alice is loaded from the file into its edit.
    test::WriteClientSettings(settingsFile(), "http://127.0.0.1:1", "alice", "stored");
    const struct {
        std::string password, message;
    } cases[] = {{"right pass", "Authentication Passed!"}, {"right pas", "Authentication Failed!"}};
    for (const auto& c : cases) {
        open();
        type("ServiceURLEdit", service.url());
        type("TarvikPasswordEdit", c.password);
        click("SpeedButton3");
        EXPECT_EQ(shown_, std::vector<Shown>{Plain(c.message)}) << c.password;
        shown_.clear();
    }
}

TEST_F(SettingsDialogTest, TheServerTestReportsTheRefusalThenTheCountAndSetsIt) {
    test::NntpTestServer server;
    server.setMaxConnections(4);
    open();
    type("Hostname1Edit", server.host());
    type("Hostname1PortEdit", std::to_string(server.port()));
    // Position 1 plus seven steps asks for 8 connections against a server that allows 4.
    clickUpDown(1, "Up", 7);
    ASSERT_EQ(upDown(1)->position(), 8);
    click("SpeedButton4");
    // The refusal at the fifth connection is shown first, followed by the count of connections
    // that succeeded.
    EXPECT_EQ(shown_, (std::vector<Shown>{Plain("502 Too many connections"),
                                          Plain("Successful Connections with 127.0.0.1 is 4.")}));
    // The count found, 4, is written back into the up-down and its edit.
    EXPECT_EQ(upDown(1)->position(), 4);
    EXPECT_EQ(edit("Edit1")->text().toStdString(), "4");
    // Each of the four successful connections was closed with QUIT.
    EXPECT_EQ(server.commandCount("QUIT"), 4);
}

TEST_F(SettingsDialogTest, AnEmptyHostReportsZeroAndTheCountShowsOne) {
    open();
    clickUpDown(2, "Up", 4);
    click("SpeedButton5");
    // The empty host appears as nothing between the two blanks. The count is 0, yet the up-down is
    // set to its minimum of 1.
    EXPECT_EQ(shown_, std::vector<Shown>{Plain("Successful Connections with  is 0.")});
    EXPECT_EQ(upDown(2)->position(), 1);
    EXPECT_EQ(edit("Edit2")->text().toStdString(), "1");
}

TEST_F(SettingsDialogTest, TheServerTestLogsInAndTrustsTheGivenAuthority) {
    auto tls = test::MakeTlsTestFiles(profile_ / "tls");
    test::NntpTestServer server(tls);
    server.requireLogin("reader", "news pass");
    open();
    type("Hostname3Edit", server.host());
    click("Hostname3SSLCheckBox");
    type("Hostname3PortEdit", std::to_string(server.port()));
    click("Hostname3AuthCheckBox");
    type("Hostname3UsernameEdit", "reader");
    type("Hostname3PasswordEdit", "news pass");
    clickUpDown(3, "Up", 2);

    // Without a CA file the server's certificate is refused, so no connection succeeds and the
    // position falls back to 1.
    click("SpeedButton6"); // no authority given: the server's certificate is not trusted
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_NE(shown_[0].text.find("certificate"), std::string::npos) << shown_[0].text;
    EXPECT_EQ(shown_[1], Plain("Successful Connections with 127.0.0.1 is 0."));
    EXPECT_EQ(upDown(3)->position(), 1);

    shown_.clear();
    type("Hostname3CAFileEdit", tls.caFile.string());
    // From 1, two steps ask for 3 connections.
    clickUpDown(3, "Up", 2);
    click("SpeedButton6");
    EXPECT_EQ(shown_, std::vector<Shown>{Plain("Successful Connections with 127.0.0.1 is 3.")});
    EXPECT_EQ(upDown(3)->position(), 3);
    // NNTP logs in with two commands, AUTHINFO USER and AUTHINFO PASS, so 3 logins make 6. The
    // first run failed at TLS and logged in none.
    EXPECT_EQ(server.commandCount("AUTHINFO"), 6);
}

// A slow server keeps the test busy for a while; meanwhile the dialog goes on handling events, with
// the hourglass, every button disabled and closing held off.
TEST_F(SettingsDialogTest, TheTestRunsWhileTheDialogWaitsWithItsButtonsDisabled) {
    test::NntpTestServer server;
    // With 150 ms per reply, the test is still running when the timer fires at 200 ms.
    server.setReplyDelay(std::chrono::milliseconds(150));
    open();
    type("Hostname1Edit", server.host());
    type("Hostname1PortEdit", std::to_string(server.port()));
    clickUpDown(1, "Up", 1);

    struct Seen {
        bool running = false;
        bool waitCursor = false;
        std::vector<std::string> enabledButtons;
        bool closed = true;
        bool rejected = true;
    };
    std::optional<Seen> seen;
    // The timer fires during the blocking click below, so it proves that events are handled while
    // the test runs. Giving it the dialog as context stops it from firing once the dialog is gone.
    QTimer::singleShot(200, dialog_.get(), [&] {
        Seen now;
        now.running = dialog_->testRunning();
        now.waitCursor =
            QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        for (auto* button : dialog_->findChildren<QAbstractButton*>())
            if (button->isEnabled())
                now.enabledButtons.push_back(button->objectName().toStdString());
        // close() returns false while the test runs, and reject() must leave the dialog visible
        // too.
        now.closed = dialog_->close();
        dialog_->reject();
        now.rejected = !dialog_->isVisible();
        seen = now;
    });
    click("SpeedButton4");
    // If the timer never fired, seen stays empty and the remaining checks would dereference it, so
    // this assertion stops the test first.
    ASSERT_TRUE(seen) << "no event was handled while the test ran";
    EXPECT_TRUE(seen->running);
    EXPECT_TRUE(seen->waitCursor);
    EXPECT_TRUE(seen->enabledButtons.empty()) << ::testing::PrintToString(seen->enabledButtons);
    EXPECT_FALSE(seen->closed);
    EXPECT_FALSE(seen->rejected);

    // Position 1 plus one step asked for 2 connections; the slow server grants both.
    EXPECT_EQ(shown_, std::vector<Shown>{Plain("Successful Connections with 127.0.0.1 is 2.")});
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_FALSE(dialog_->testRunning());
    // The wait cursor has been taken off again, leaving no override cursor.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    for (const char* name :
         {"SpeedButton1", "SpeedButton3", "SpeedButton4", "SpeedButton7", "Hostname1AuthCheckBox"})
        EXPECT_TRUE(find<QAbstractButton>(name)->isEnabled()) << name;
    // What was disabled before the test stays so.
    EXPECT_FALSE(edit("Hostname1UsernameEdit")->isEnabled());
}

// The real news server: its anonymous reader and the reader that asks for a login.
TEST_F(SettingsDialogTest, TheServerTestCountsTheConnectionsOfTheLocalInn) {
    TARVIK_REQUIRE_LOCAL_INN();
    open();
    type("Hostname1Edit", "127.0.0.1");
    type("Hostname1PortEdit", std::to_string(test::InnReaderPort));
    // 1 + 7 = 8 connections to the anonymous reader, and 1 + 3 = 4 to the reader that requires a
    // login.
    clickUpDown(1, "Up", 7);
    type("Hostname2Edit", "127.0.0.1");
    type("Hostname2PortEdit", std::to_string(test::InnAuthReaderPort));
    click("Hostname2AuthCheckBox");
    type("Hostname2UsernameEdit", test::InnUser);
    type("Hostname2PasswordEdit", test::InnPassword);
    clickUpDown(2, "Up", 3);

    click("SpeedButton4");
    click("SpeedButton5");
    EXPECT_EQ(shown_, (std::vector<Shown>{Plain("Successful Connections with 127.0.0.1 is 8."),
                                          Plain("Successful Connections with 127.0.0.1 is 4.")}));
    EXPECT_EQ(upDown(1)->position(), 8);
    EXPECT_EQ(upDown(2)->position(), 4);

    shown_.clear();
    type("Hostname2PasswordEdit", test::InnPassword + "-wrong");
    click("SpeedButton5");
    ASSERT_EQ(shown_.size(), 2u);
    // NNTP code 481 means the login was rejected; with no connection accepted, the count is 0 and
    // the position falls back to 1.
    EXPECT_EQ(shown_[0].text.substr(0, 3), "481") << shown_[0].text;
    EXPECT_EQ(shown_[1], Plain("Successful Connections with 127.0.0.1 is 0."));
    EXPECT_EQ(upDown(2)->position(), 1);
}

} // namespace
} // namespace tarvik

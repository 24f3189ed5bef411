// The "Configuration Settings" dialog: the index service account and address, the download folder,
// the registration as the handler of NZB files, and the three news servers, each with its host,
// port, TLS, pipelining, login and number of connections. It tests the account against the service and counts
// the connections a server accepts; both tests run off the GUI thread while the dialog waits with
// its buttons disabled, so that a server that does not answer cannot freeze the window.
#pragma once

#include "core/settings/Settings.h"
#include "nntp/NntpTimeouts.h"
#include "search/ServiceClient.h"

#include <QDialog>
#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>

class QCheckBox;
class QGroupBox;
class QLineEdit;

namespace tarvik {

class PictureButton;
class UpDown;

enum class MessageKind {
    Plain,       // a message with the program's name
    Information, // an information box
    Error,       // an error box
};

// What the dialog is given from outside; the person's side of it (message boxes, file dialogs) can
// be answered by tests.
struct SettingsDialogServices {
    explicit SettingsDialogServices(std::filesystem::path file) : settingsFile(std::move(file)) {}

    std::filesystem::path settingsFile;
    // Message boxes with one "OK" button unless given.
    std::function<void(QWidget* parent, MessageKind kind, const QString& text)> showMessage;
    // The folder-browse dialog of the download folder button unless given; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& start)> chooseFolder;
    // The file-open dialog of a server's CA file button unless given; empty when cancelled.
    std::function<QString(QWidget* parent, const QString& start)> chooseCAFile;
    // The program NZB files are registered to open; the running program unless given.
    QString programFile;
    NntpTimeouts nntpTimeouts;
    ServiceClientOptions serviceOptions;
};

// Opens a new settings dialog modally over `parent` (the main window's "File > Settings") and
// returns when it has closed.
void ShowSettingsDialog(QWidget* parent, SettingsDialogServices services);

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // Reads the settings file and fills the controls (FormCreate).
    explicit SettingsDialog(SettingsDialogServices services, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // The commands, as their buttons run them. Apply returns false when nothing was saved: an
    // input was refused or the file could not be written.
    void SpeedButton1Click(); // "OK"
    bool SpeedButton7Click(); // "Apply"
    void SpeedButton2Click(); // "Cancel"
    void SpeedButton8Click(); // the download folder button
    void SpeedButton3Click(); // the service "Test"
    // The "Test" of server 0, 1 or 2 (SpeedButton4Click, SpeedButton5Click, SpeedButton6Click).
    void TestServerClick(std::size_t server);
    // Ticking or unticking "Requires Authentication" of server 0, 1 or 2.
    void HostnameAuthCheckBoxClick(std::size_t server);
    // Ticking or unticking the TLS box of server 0, 1 or 2.
    void HostnameSSLCheckBoxClick(std::size_t server);
    void CAFileButtonClick(std::size_t server);

    // True while a test runs.
    bool testRunning() const { return testRunning_; }

    // Closing waits for a running test.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct ServerControls {
        QLineEdit* Hostname = nullptr;
        QCheckBox* Auth = nullptr;
        QLineEdit* Connections = nullptr; // the up-down's read-only edit
        UpDown* Connect = nullptr;
        QLineEdit* Username = nullptr;
        QLineEdit* Password = nullptr;
        PictureButton* Test = nullptr;
        QLineEdit* Port = nullptr;
        QCheckBox* SSL = nullptr;
        QLineEdit* CAFile = nullptr;
        PictureButton* CAFileButton = nullptr;
        QCheckBox* Pipelining = nullptr;
    };

    void buildControls();
    QGroupBox* buildTarvikBox();
    QGroupBox* buildNewsgroupBox();
    void FormCreate();
    // The first refused input as a message naming its field, or none.
    std::optional<QString> refusedInput() const;
    std::optional<QString> refusedServerInput(std::size_t server) const;
    void copyControlsIntoSettings();
    void RegisterFileType();
    void UnRegisterFileType();
    void message(MessageKind kind, const QString& text);
    // Runs `step` off the GUI thread with the wait cursor, every button disabled and closing held
    // off until it ends.
    void runTest(const std::function<void()>& step);

    SettingsDialogServices services_;
    SettingsStore store_; // TDataModule4
    bool testRunning_ = false;

    QGroupBox* TarvikBox = nullptr;
    QLineEdit* TarvikUsernameEdit = nullptr;
    QLineEdit* TarvikPasswordEdit = nullptr;
    PictureButton* SpeedButton3 = nullptr;
    QLineEdit* ServiceURLEdit = nullptr;
    QCheckBox* NewznabCheckBox = nullptr; // the service is a newznab indexer, known by its key
    QLineEdit* ApiKeyEdit = nullptr;
    QLineEdit* Indexer2URLEdit = nullptr; // further newznab indexers, searched beside the first
    QLineEdit* Indexer2ApiKeyEdit = nullptr;
    QLineEdit* Indexer3URLEdit = nullptr;
    QLineEdit* Indexer3ApiKeyEdit = nullptr;
    QLineEdit* DownloadDirEdit = nullptr;
    PictureButton* SpeedButton8 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* NoticesCheckBox = nullptr;
    QCheckBox* HoldRecoveryCheckBox = nullptr;
    QCheckBox* DeleteAfterUnpackCheckBox = nullptr;
    QCheckBox* DirectUnpackCheckBox = nullptr;
    QGroupBox* NewsgroupBox = nullptr;
    std::array<ServerControls, kServerCount> servers_;
    PictureButton* SpeedButton1 = nullptr;
    PictureButton* SpeedButton7 = nullptr;
    PictureButton* SpeedButton2 = nullptr;
};

// The texts of the file registration's message boxes.
QString RegisteredText();
QString UnregisteredText();
QString RegisterFailedText(const QString& reason);
QString UnregisterFailedText(const QString& reason);

} // namespace tarvik

/*
 * Builds and runs the modal settings dialog: a group of index-service and download options above
 * one block of fields per newsgroup server, filled from the settings store on creation. Apply
 * checks every field through refusedInput, registers or unregisters the NZB file type when that
 * box changed against the stored value, copies the controls into the store and saves it; OK does
 * the same and then closes. The Test buttons run a login or connection check through runTest,
 * which disables the dialog's buttons and sets testRunning_, and closeEvent and reject refuse to
 * close while that flag is set. Message boxes and file pickers go through replaceable services,
 * with Qt defaults filled in when none are given.
 */
#include "gui/SettingsDialog.h"

#include "desktop/FileType.h"
#include "download/OutputPaths.h"
#include "gui/BackgroundWait.h"
#include "gui/PictureButton.h"
#include "gui/UpDown.h"
#include "gui/WaitCursor.h"
#include "search/Authenticate.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tarvik {
namespace {

const QColor kBackground(0x18, 0x3A, 0x5D);
const QColor kLabelColour(0xE6, 0xEA, 0xF3);
const QColor kEnabledEdit(Qt::white);
const QColor kDisabledEdit(0x80, 0x80, 0x80);
// The plain and TLS ports that HostnameSSLCheckBoxClick swaps between when the TLS box changes.
constexpr int kPlainPort = 119;
constexpr int kTlsPort = 563;
// The range portOf accepts: the whole span of a TCP port number except zero.
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// Keeps the size and other traits of the widget's own font and changes only the family and the
// weight.
QFont boldArial(const QFont& base) {
    QFont font = base;
    font.setFamily(QStringLiteral("Arial"));
    font.setBold(true);
    return font;
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

std::string text(const QLineEdit* edit) {
    return edit->text().toStdString();
}

// The caption of `field`: assistive technology announces the field by it rather than by the
// caption of the group box around both.
QLabel* label(const char* caption, QWidget* field) {
    auto* created = new QLabel(QString::fromUtf8(caption), field->parentWidget());
    created->setFont(boldArial(created->font()));
    created->setBuddy(field);
    return created;
}

// Every edit gets a white base and black text, so it reads the same against the dialog's dark
// window colour.
QLineEdit* edit(const char* name, QWidget* parent, bool masked = false) {
    auto* created = new QLineEdit(parent);
    created->setObjectName(QString::fromUtf8(name));
    created->setFont(boldArial(created->font()));
    QPalette colours = created->palette();
    colours.setColor(QPalette::Base, kEnabledEdit);
    colours.setColor(QPalette::Text, Qt::black);
    created->setPalette(colours);
    if (masked) {
        created->setEchoMode(QLineEdit::Password);
        // The mask character of the platform's style may be a bullet; the dialog shows "*".
        created->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    }
    return created;
}

// Only the base changes; the text colour set by edit stays black.
void colourEdit(QLineEdit* edit, const QColor& colour) {
    QPalette colours = edit->palette();
    colours.setColor(QPalette::Base, colour);
    edit->setPalette(colours);
}

QCheckBox* checkBox(const char* name, const char* caption, QWidget* parent) {
    auto* created = new QCheckBox(QString::fromUtf8(caption), parent);
    created->setObjectName(QString::fromUtf8(name));
    created->setFont(boldArial(created->font()));
    return created;
}

PictureButton* button(const char* name, const char* caption, const char* hint, QWidget* parent,
                      QSize size = {64, 23}) {
    auto* created = new PictureButton(QString::fromUtf8(name), QString::fromUtf8(caption),
                                      QString::fromUtf8(hint), parent);
    created->setFixedSize(size);
    return created;
}

// Server numbers shown to the person start at 1, so server index 0 with "Hostname" and "Edit"
// gives "Hostname1Edit", and index 2 gives "Hostname3Edit".
std::string name(const char* prefix, std::size_t server, const char* suffix) {
    return prefix + std::to_string(server + 1) + suffix;
}

// A carriage return or a NUL would break a value across or out of its line just as a newline does,
// so all three are refused.
bool holdsLineBreak(const QString& value) {
    return value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) ||
           value.contains(QChar(u'\0'));
}

// Surrounding spaces are allowed; text that is not a whole number or falls outside 1..65535 yields
// no value. Examples: " 443 " gives 443, "0" and "70000" give none, "abc" gives none.
std::optional<int> portOf(const QLineEdit* edit) {
    bool ok = false;
    int port = edit->text().trimmed().toInt(&ok);
    if (!ok || port < kMinPort || port > kMaxPort)
        return std::nullopt;
    return port;
}

bool isServiceAddress(const QString& address) {
    for (const QLatin1String scheme : {QLatin1String("http://"), QLatin1String("https://")})
        if (address.startsWith(scheme, Qt::CaseInsensitive))
            return address.size() > scheme.size();
    return false;
}

// The default for services_.showMessage: a modal box whose icon and title follow the kind, with
// the application's display name as the title of a plain message.
void defaultMessage(QWidget* parent, MessageKind kind, const QString& text) {
    CursorPause normal;
    switch (kind) {
    case MessageKind::Plain:
        QMessageBox(QMessageBox::NoIcon, QApplication::applicationDisplayName(), text, QMessageBox::Ok,
                    parent)
            .exec();
        break;
    case MessageKind::Information:
        QMessageBox(QMessageBox::Information, QStringLiteral("Information"), text, QMessageBox::Ok, parent)
            .exec();
        break;
    case MessageKind::Error:
        QMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, parent).exec();
        break;
    }
}

// The default for services_.chooseFolder; it returns an empty string when the person cancels or
// picks nothing, and callers then leave their field unchanged.
QString defaultChooseFolder(QWidget* parent, const QString& start) {
    CursorPause normal;
    QFileDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("OpenDirectory1"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setSizeGripEnabled(true);
    dialog.setDirectory(start);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().front();
}

// The default for services_.chooseCAFile; like the folder picker, it yields an empty string on
// cancel.
QString defaultChooseCAFile(QWidget* parent, const QString& start) {
    CursorPause normal;
    return QFileDialog::getOpenFileName(parent, QStringLiteral("Certificate Authority File"), start,
                                        QStringLiteral("Certificates (*.pem *.crt *.cer);;All files (*)"));
}

// A line break that the person sees in a message box.
constexpr QChar kBreak = u'\n';

} // namespace

QString RegisteredText() {
    return QStringLiteral("Tarvik Newsgroup Client was successfully registered with NZB files");
}

QString UnregisteredText() {
    return QStringLiteral("Tarvik Newsgroup Client was successfully unregistered with NZB files. Please "
                          "restart your computer for the changes to take effect.");
}

// The reason is the text of the exception that RegisterFileType caught.
QString RegisterFailedText(const QString& reason) {
    return QStringLiteral("Failed to register Tarvik Newsgroup Client with NZB files") + kBreak +
           QStringLiteral("Reason: ") + reason + kBreak + kBreak +
           QStringLiteral("Exception Raised In: TForm3.RegisterFileType");
}

QString UnregisterFailedText(const QString& reason) {
    return QStringLiteral("Failed to unregister Tarvik Newsgroup Client with NZB files") + kBreak +
           QStringLiteral("Reason: ") + reason + kBreak + kBreak +
           QStringLiteral("Exception Raised In: TForm3.UnRegisterFileType");
}

// The dialog lives on the stack and exec blocks until it closes, so nothing of it outlasts the
// call.
void ShowSettingsDialog(QWidget* parent, SettingsDialogServices services) {
    SettingsDialog dialog(std::move(services), parent);
    dialog.exec();
}

SettingsDialog::SettingsDialog(SettingsDialogServices services, QWidget* parent)
    : QDialog(parent), services_(std::move(services)), store_(services_.settingsFile) {
    // Callers may leave any service empty; each one that is empty here gets its Qt default.
    if (!services_.showMessage)
        services_.showMessage = defaultMessage;
    if (!services_.chooseFolder)
        services_.chooseFolder = defaultChooseFolder;
    if (!services_.chooseCAFile)
        services_.chooseCAFile = defaultChooseCAFile;
    if (services_.programFile.isEmpty())
        services_.programFile = QCoreApplication::applicationFilePath();
    // The controls must exist before FormCreate writes the stored settings into them.
    buildControls();
    FormCreate();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::buildControls() {
    setObjectName(QStringLiteral("Form3"));
    setWindowTitle(QStringLiteral("Configuration Settings"));
    setModal(true);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kBackground);
    colours.setColor(QPalette::WindowText, kLabelColour);
    setPalette(colours);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 12);
    column->setSpacing(10);
    column->addWidget(buildTarvikBox());
    column->addWidget(buildNewsgroupBox());

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    SpeedButton1 = button("SpeedButton1", "OK", "", this, {80, 25});
    SpeedButton7 = button("SpeedButton7", "Apply", "", this, {80, 25});
    SpeedButton2 = button("SpeedButton2", "Cancel", "", this, {80, 25});
    buttons->addWidget(SpeedButton1);
    buttons->addWidget(SpeedButton7);
    buttons->addWidget(SpeedButton2);
    column->addLayout(buttons);
    // A fixed dialog border: the dialog keeps the size of its contents.
    column->setSizeConstraint(QLayout::SetFixedSize);
    setMinimumWidth(659);

    // SpeedButton3, SpeedButton8 and the server controls are created by the two box builders
    // above, so these connections must come after them.
    connect(SpeedButton1, &QAbstractButton::clicked, this, &SettingsDialog::SpeedButton1Click);
    // A lambda, so the bool that Apply returns to SpeedButton1Click is simply dropped here.
    connect(SpeedButton7, &QAbstractButton::clicked, this, [this] { SpeedButton7Click(); });
    connect(SpeedButton2, &QAbstractButton::clicked, this, &SettingsDialog::SpeedButton2Click);
    connect(SpeedButton3, &QAbstractButton::clicked, this, &SettingsDialog::SpeedButton3Click);
    connect(SpeedButton8, &QAbstractButton::clicked, this, &SettingsDialog::SpeedButton8Click);
    // Each lambda captures the server's index, so one handler serves the matching controls of
    // every server.
    for (std::size_t server = 0; server < kServerCount; ++server) {
        auto& controls = servers_[server];
        connect(controls.Test, &QAbstractButton::clicked, this, [this, server] { TestServerClick(server); });
        // The change of state, not the click: a keyboard or a screen reader ticks the box too.
        connect(controls.Auth, &QAbstractButton::toggled, this,
                [this, server] { HostnameAuthCheckBoxClick(server); });
        connect(controls.SSL, &QAbstractButton::toggled, this,
                [this, server] { HostnameSSLCheckBoxClick(server); });
        connect(controls.CAFileButton, &QAbstractButton::clicked, this,
                [this, server] { CAFileButtonClick(server); });
    }

    // adjustSize runs first so that rect() is the laid-out size when the dialog is centred on its
    // parent's screen, or on the primary screen when it has no parent.
    if (auto* screen = parentWidget() ? parentWidget()->screen() : QApplication::primaryScreen()) {
        adjustSize();
        move(screen->availableGeometry().center() - rect().center());
    }
}

QGroupBox* SettingsDialog::buildTarvikBox() {
    TarvikBox = new QGroupBox(QStringLiteral("Tarvik Settings"), this);
    TarvikBox->setObjectName(QStringLiteral("TarvikBox"));
    TarvikBox->setFont(boldArial(TarvikBox->font()));
    // Columns: 0 caption, 1 field, 2 caption, 3 field, 4 button; columns 1 and 3 take the extra
    // width.
    auto* grid = new QGridLayout(TarvikBox);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);

    TarvikUsernameEdit = edit("TarvikUsernameEdit", TarvikBox);
    TarvikPasswordEdit = edit("TarvikPasswordEdit", TarvikBox, true);
    SpeedButton3 = button("SpeedButton3", "Test", "Test the account with the index service", TarvikBox);
    grid->addWidget(label("Username:", TarvikUsernameEdit), 0, 0);
    grid->addWidget(TarvikUsernameEdit, 0, 1);
    grid->addWidget(label("Password:", TarvikPasswordEdit), 0, 2);
    grid->addWidget(TarvikPasswordEdit, 0, 3);
    grid->addWidget(SpeedButton3, 0, 4);

    ServiceURLEdit = edit("ServiceURLEdit", TarvikBox);
    ServiceURLEdit->setToolTip(QStringLiteral("Address of the index service, http:// or https://"));
    grid->addWidget(label("Service Address:", ServiceURLEdit), 1, 0);
    grid->addWidget(ServiceURLEdit, 1, 1, 1, 3);

    DownloadDirEdit = edit("DownloadDirEdit", TarvikBox);
    SpeedButton8 = button("SpeedButton8", "...", "Open Directory", TarvikBox, {32, 23});
    grid->addWidget(label("Download Directory:", DownloadDirEdit), 2, 0);
    grid->addWidget(DownloadDirEdit, 2, 1, 1, 3);
    grid->addWidget(SpeedButton8, 2, 4, Qt::AlignLeft);

    CheckBox1 = checkBox("CheckBox1", "Register NZB File Type", TarvikBox);
    grid->addWidget(CheckBox1, 3, 1, 1, 3);

    NewznabCheckBox = checkBox("NewznabCheckBox", "Newznab Indexer", TarvikBox);
    NewznabCheckBox->setToolTip(
        QStringLiteral("The service address is a newznab indexer, asked with the API key"));
    // Masked like a password, so the key is not shown on screen.
    ApiKeyEdit = edit("ApiKeyEdit", TarvikBox, true);
    grid->addWidget(NewznabCheckBox, 4, 1);
    grid->addWidget(label("API Key:", ApiKeyEdit), 4, 2);
    grid->addWidget(ApiKeyEdit, 4, 3);

    // Further newznab indexers, searched beside the first.
    const struct {
        QLineEdit** url;
        QLineEdit** key;
        const char* urlName;
        const char* keyName;
        const char* caption;
    } more[] = {
        {&Indexer2URLEdit, &Indexer2ApiKeyEdit, "Indexer2URLEdit", "Indexer2ApiKeyEdit", "Indexer 2:"},
        {&Indexer3URLEdit, &Indexer3ApiKeyEdit, "Indexer3URLEdit", "Indexer3ApiKeyEdit", "Indexer 3:"}};
    // Rows 0 to 4 are taken above, so with the two entries of `more` the indexers fill rows 5 and
    // 6 and the loop leaves row at 7.
    int row = 5;
    for (const auto& indexer : more) {
        *indexer.url = edit(indexer.urlName, TarvikBox);
        (*indexer.url)
            ->setToolTip(QStringLiteral("Address of a further newznab indexer, searched beside the first"));
        *indexer.key = edit(indexer.keyName, TarvikBox, true);
        grid->addWidget(label(indexer.caption, *indexer.url), row, 0);
        grid->addWidget(*indexer.url, row, 1);
        grid->addWidget(label("API Key:", *indexer.key), row, 2);
        grid->addWidget(*indexer.key, row, 3);
        ++row;
    }

    // With row at 7, the four boxes below take rows 7, 8, 9 and 10.
    NoticesCheckBox = checkBox("NoticesCheckBox", "Desktop Notifications", TarvikBox);
    NoticesCheckBox->setToolTip(QStringLiteral("Tell when the download queue is done or a download fails"));
    grid->addWidget(NoticesCheckBox, row, 1, 1, 3);
    HoldRecoveryCheckBox =
        checkBox("HoldRecoveryCheckBox", "Fetch Recovery Files Only When Needed", TarvikBox);
    HoldRecoveryCheckBox->setToolTip(
        QStringLiteral("Hold back the recovery volumes of an imported post until a check shows damage"));
    grid->addWidget(HoldRecoveryCheckBox, row + 1, 1, 1, 3);
    DeleteAfterUnpackCheckBox =
        checkBox("DeleteAfterUnpackCheckBox", "Delete Archives After Unpacking", TarvikBox);
    DeleteAfterUnpackCheckBox->setToolTip(
        QStringLiteral("Delete a release's archives and recovery files once every archive came out whole"));
    grid->addWidget(DeleteAfterUnpackCheckBox, row + 2, 1, 1, 3);
    DirectUnpackCheckBox = checkBox("DirectUnpackCheckBox", "Unpack While Downloading", TarvikBox);
    DirectUnpackCheckBox->setToolTip(
        QStringLiteral("Unpack a release's archive volumes as each one comes in whole, so that little is "
                       "left to unpack after the last one"));
    grid->addWidget(DirectUnpackCheckBox, row + 3, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return TarvikBox;
}

QGroupBox* SettingsDialog::buildNewsgroupBox() {
    NewsgroupBox = new QGroupBox(QStringLiteral("Newsgroup Servers Settings"), this);
    NewsgroupBox->setObjectName(QStringLiteral("NewsgroupBox"));
    NewsgroupBox->setFont(boldArial(NewsgroupBox->font()));
    auto* grid = new QGridLayout(NewsgroupBox);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(6);

    // Each server takes three rows, and every server after the first is preceded by a rule: server
    // 0 uses rows 0 to 2, its rule row 3, server 1 rows 4 to 6, and so on.
    int row = 0;
    for (std::size_t server = 0; server < kServerCount; ++server) {
        auto& c = servers_[server];
        if (server > 0) {
            auto* rule = new QFrame(NewsgroupBox);
            rule->setFrameShape(QFrame::HLine);
            rule->setFrameShadow(QFrame::Sunken);
            // The rule spans all eight columns used by the server rows, 0 to 7.
            grid->addWidget(rule, row++, 0, 1, 8);
        }
        const std::string hostCaption = name("Hostname ", server, ":");
        c.Hostname = edit(name("Hostname", server, "Edit").c_str(), NewsgroupBox);
        c.Port = edit(name("Hostname", server, "PortEdit").c_str(), NewsgroupBox);
        c.Port->setFixedWidth(64);
        c.SSL = checkBox(name("Hostname", server, "SSLCheckBox").c_str(), "TLS", NewsgroupBox);
        c.SSL->setToolTip(QStringLiteral("Encrypted connection (TLS), usually on port 563"));
        c.Connections = edit(name("Edit", server, "").c_str(), NewsgroupBox);
        c.Connections->setFixedWidth(32);
        // The up-down works on the Connections edit and keeps its value between
        // kMinServerConnections and kMaxServerConnections.
        c.Connect = new UpDown(QString::fromStdString(name("UpDown", server, "")), c.Connections,
                               kMinServerConnections, kMaxServerConnections, NewsgroupBox);
        auto* connections = new QHBoxLayout;
        connections->setSpacing(0);
        connections->addWidget(c.Connections);
        connections->addWidget(c.Connect);
        grid->addWidget(label(hostCaption.c_str(), c.Hostname), row, 0);
        grid->addWidget(c.Hostname, row, 1);
        grid->addWidget(label("Port:", c.Port), row, 2, Qt::AlignRight);
        grid->addWidget(c.Port, row, 3);
        grid->addWidget(c.SSL, row, 4);
        grid->addWidget(label("Connections:", c.Connections), row, 5, Qt::AlignRight);
        grid->addLayout(connections, row, 6);
        ++row;

        c.Auth = checkBox(name("Hostname", server, "AuthCheckBox").c_str(), "Requires Authentication",
                          NewsgroupBox);
        c.Username = edit(name("Hostname", server, "UsernameEdit").c_str(), NewsgroupBox);
        c.Password = edit(name("Hostname", server, "PasswordEdit").c_str(), NewsgroupBox, true);
        // Indexed by server, so it needs one name for each of the kServerCount servers.
        const char* testNames[] = {"SpeedButton4", "SpeedButton5", "SpeedButton6"};
        c.Test =
            button(testNames[server], "Test", "Test how many connections the server accepts", NewsgroupBox);
        auto* credentials = new QHBoxLayout;
        credentials->setSpacing(8);
        credentials->addWidget(label("Username:", c.Username));
        credentials->addWidget(c.Username, 1);
        credentials->addSpacing(6);
        credentials->addWidget(label("Password:", c.Password));
        credentials->addWidget(c.Password, 1);
        grid->addWidget(c.Auth, row, 1);
        grid->addLayout(credentials, row, 2, 1, 5);
        grid->addWidget(c.Test, row, 7);
        ++row;

        c.CAFile = edit(name("Hostname", server, "CAFileEdit").c_str(), NewsgroupBox);
        c.CAFile->setToolTip(QStringLiteral("Certificate authorities to trust besides the system's (PEM)"));
        c.CAFileButton = button(name("Hostname", server, "CAFileButton").c_str(), "...", "Open CA File",
                                NewsgroupBox, {32, 23});
        c.Pipelining =
            checkBox(name("Hostname", server, "PipeliningCheckBox").c_str(), "Pipelining", NewsgroupBox);
        c.Pipelining->setToolTip(QStringLiteral(
            "Several article requests on their way at once; untick for a server that mishandles them"));
        auto* caFile = new QHBoxLayout;
        caFile->setSpacing(0);
        caFile->addWidget(c.CAFile, 1);
        caFile->addWidget(c.CAFileButton);
        grid->addWidget(label("CA File:", c.CAFile), row, 0);
        grid->addLayout(caFile, row, 1, 1, 3);
        // Under TLS: both say how the connections talk to the server.
        grid->addWidget(c.Pipelining, row, 4);
        ++row;

        // The credentials wait for "Requires Authentication".
        for (auto* credential : {c.Username, c.Password}) {
            credential->setEnabled(false);
            colourEdit(credential, kDisabledEdit);
        }
    }
    grid->setColumnStretch(1, 1);
    return NewsgroupBox;
}

void SettingsDialog::FormCreate() {
    const Settings& settings = store_.settings();
    TarvikUsernameEdit->setText(text(settings.Username));
    TarvikPasswordEdit->setText(text(settings.Password));
    ServiceURLEdit->setText(text(settings.ServiceURL));
    // Any stored kind other than the newznab one leaves the box unticked.
    NewznabCheckBox->setChecked(settings.ServiceKind == kServiceKindNewznab);
    ApiKeyEdit->setText(text(settings.ApiKey));
    Indexer2URLEdit->setText(text(settings.Indexer2URL));
    Indexer2ApiKeyEdit->setText(text(settings.Indexer2ApiKey));
    Indexer3URLEdit->setText(text(settings.Indexer3URL));
    Indexer3ApiKeyEdit->setText(text(settings.Indexer3ApiKey));
    DownloadDirEdit->setText(text(settings.DownloadDirectory));
    CheckBox1->setChecked(settings.RegisterNZB);
    NoticesCheckBox->setChecked(settings.DesktopNotices);
    HoldRecoveryCheckBox->setChecked(settings.HoldRecoveryFiles);
    DeleteAfterUnpackCheckBox->setChecked(settings.DeleteAfterUnpack);
    DirectUnpackCheckBox->setChecked(settings.DirectUnpack);
    for (std::size_t server = 0; server < kServerCount; ++server) {
        const ServerSettings& fields = settings.Servers[server];
        auto& c = servers_[server];
        c.Hostname->setText(text(fields.Hostname));
        // Ticking the box fires HostnameAuthCheckBoxClick, which enables and clears the credential
        // fields; that is why the stored user name and password are written further down, after
        // this line.
        c.Auth->setChecked(fields.Auth);
        c.Connect->setPosition(fields.Connect);
        // The box first: ticking it moves a plain port to the TLS one, which the saved port must not undergo.
        c.SSL->setChecked(fields.SSL);
        c.Port->setText(QString::number(fields.Port));
        c.CAFile->setText(text(fields.CAFile));
        c.Pipelining->setChecked(fields.Pipelining);
        // With the box unticked the credentials stay empty and disabled, so stored credentials of
        // a server without authentication are not shown.
        if (fields.Auth) {
            c.Username->setText(text(fields.Username));
            c.Password->setText(text(fields.Password));
        }
    }
}

// Every toggle clears both fields, whichever way it goes: unticking discards typed credentials,
// and ticking starts from empty ones.
void SettingsDialog::HostnameAuthCheckBoxClick(std::size_t server) {
    auto& c = servers_.at(server);
    const bool ticked = c.Auth->isChecked();
    for (auto* credential : {c.Username, c.Password}) {
        credential->setEnabled(ticked);
        colourEdit(credential, ticked ? kEnabledEdit : kDisabledEdit);
        credential->clear();
    }
}

// Only the exact default of the other mode is swapped; any other port the person chose stays.
// Example: "119" with TLS ticked becomes "563", " 563 " with TLS unticked becomes "119", and
// "8119" is left as it is.
void SettingsDialog::HostnameSSLCheckBoxClick(std::size_t server) {
    auto& c = servers_.at(server);
    const QString port = c.Port->text().trimmed();
    if (c.SSL->isChecked() && port == QString::number(kPlainPort))
        c.Port->setText(QString::number(kTlsPort));
    else if (!c.SSL->isChecked() && port == QString::number(kTlsPort))
        c.Port->setText(QString::number(kPlainPort));
}

// The picker opens at the path already in the field.
void SettingsDialog::CAFileButtonClick(std::size_t server) {
    auto& c = servers_.at(server);
    QString chosen = services_.chooseCAFile(this, c.CAFile->text());
    if (!chosen.isEmpty())
        c.CAFile->setText(chosen);
}

void SettingsDialog::SpeedButton8Click() {
    QString chosen = services_.chooseFolder(this, DownloadDirEdit->text());
    if (!chosen.isEmpty())
        DownloadDirEdit->setText(chosen);
}

// Returns the first refusal found, the port before the CA file, or nothing when both pass. The
// port is always checked; the CA file only when the field is not empty.
std::optional<QString> SettingsDialog::refusedServerInput(std::size_t server) const {
    const auto& c = servers_.at(server);
    const QString number = QString::number(server + 1);
    // Both %1 in the text are filled with the same server number, so server index 1 reads "server
    // 2 (Hostname 2)".
    if (!portOf(c.Port))
        return QStringLiteral("The port of server %1 (Hostname %1) must be a whole number from %2 to %3.")
            .arg(number)
            .arg(kMinPort)
            .arg(kMaxPort);
    const QString caFile = c.CAFile->text();
    if (!caFile.isEmpty()) {
        std::error_code error;
        // The error_code overload reports a failure instead of throwing; a path that is missing,
        // unreadable or a directory is refused alike.
        if (!std::filesystem::is_regular_file(std::filesystem::path(caFile.toStdString()), error))
            return QStringLiteral("The CA file of server %1 (Hostname %1) does not exist: %2")
                .arg(number, caFile);
    }
    return std::nullopt;
}

// The checks run in a fixed order and the first refusal wins: line breaks in any text field, then
// the service address, the extra indexer addresses, the download directory and last the server
// fields in server order.
std::optional<QString> SettingsDialog::refusedInput() const {
    // Every value goes into one line of the settings file.
    const std::vector<std::pair<const QLineEdit*, QString>> texts = [this] {
        std::vector<std::pair<const QLineEdit*, QString>> all{
            {TarvikUsernameEdit, QStringLiteral("The user name of the index service")},
            {TarvikPasswordEdit, QStringLiteral("The password of the index service")},
            {ServiceURLEdit, QStringLiteral("The service address")},
            {ApiKeyEdit, QStringLiteral("The API key")},
            {Indexer2URLEdit, QStringLiteral("The address of indexer 2")},
            {Indexer2ApiKeyEdit, QStringLiteral("The API key of indexer 2")},
            {Indexer3URLEdit, QStringLiteral("The address of indexer 3")},
            {Indexer3ApiKeyEdit, QStringLiteral("The API key of indexer 3")},
            {DownloadDirEdit, QStringLiteral("The download directory")}};
        for (std::size_t server = 0; server < kServerCount; ++server) {
            const auto& c = servers_[server];
            const QString number = QString::number(server + 1);
            all.emplace_back(c.Hostname, QStringLiteral("Hostname %1").arg(number));
            all.emplace_back(c.Username, QStringLiteral("The user name of server %1").arg(number));
            all.emplace_back(c.Password, QStringLiteral("The password of server %1").arg(number));
            all.emplace_back(c.CAFile, QStringLiteral("The CA file of server %1").arg(number));
        }
        return all;
    }();
    // Server fields are checked here whether authentication is ticked or not.
    for (const auto& [field, caption] : texts)
        if (holdsLineBreak(field->text()))
            return caption + QStringLiteral(" cannot hold a line break.");
    if (!isServiceAddress(ServiceURLEdit->text().trimmed()))
        return QStringLiteral("The service address must begin with http:// or https://.");
    // An extra indexer may be left empty; only a filled-in address must carry a scheme.
    for (const auto& [urlEdit, n] : {std::pair{Indexer2URLEdit, 2}, std::pair{Indexer3URLEdit, 3}})
        if (!urlEdit->text().trimmed().isEmpty() && !isServiceAddress(urlEdit->text().trimmed()))
            return QStringLiteral("The address of indexer %1 must begin with http:// or https://.").arg(n);
    // The folder is checked in the same form copyControlsIntoSettings stores, with any trailing
    // separator removed; a refusal text gets a final full stop.
    if (auto refused = RefusedDownloadFolder(WithoutTrailingSeparator(text(DownloadDirEdit))))
        return QString::fromStdString(*refused) + QStringLiteral(".");
    for (std::size_t server = 0; server < kServerCount; ++server)
        if (auto refused = refusedServerInput(server))
            return refused;
    return std::nullopt;
}

// Names, passwords, hostnames and CA paths are stored as typed; addresses and API keys are
// trimmed.
void SettingsDialog::copyControlsIntoSettings() {
    Settings& settings = store_.settings();
    settings.Username = text(TarvikUsernameEdit);
    settings.Password = text(TarvikPasswordEdit);
    settings.ServiceURL = ServiceURLEdit->text().trimmed().toStdString();
    settings.ServiceKind =
        std::string(NewznabCheckBox->isChecked() ? kServiceKindNewznab : kServiceKindTarvik);
    settings.ApiKey = ApiKeyEdit->text().trimmed().toStdString();
    settings.Indexer2URL = Indexer2URLEdit->text().trimmed().toStdString();
    settings.Indexer2ApiKey = Indexer2ApiKeyEdit->text().trimmed().toStdString();
    settings.Indexer3URL = Indexer3URLEdit->text().trimmed().toStdString();
    settings.Indexer3ApiKey = Indexer3ApiKeyEdit->text().trimmed().toStdString();
    settings.DownloadDirectory = WithoutTrailingSeparator(text(DownloadDirEdit));
    settings.RegisterNZB = CheckBox1->isChecked();
    settings.DesktopNotices = NoticesCheckBox->isChecked();
    settings.HoldRecoveryFiles = HoldRecoveryCheckBox->isChecked();
    settings.DeleteAfterUnpack = DeleteAfterUnpackCheckBox->isChecked();
    settings.DirectUnpack = DirectUnpackCheckBox->isChecked();
    for (std::size_t server = 0; server < kServerCount; ++server) {
        ServerSettings& fields = settings.Servers[server];
        const auto& c = servers_[server];
        fields.Hostname = text(c.Hostname);
        fields.Auth = c.Auth->isChecked();
        fields.Connect = c.Connect->position();
        fields.Username = text(c.Username);
        fields.Password = text(c.Password);
        // refusedInput has already passed every port before this runs, so portOf yields a value
        // here.
        fields.Port = *portOf(c.Port);
        fields.SSL = c.SSL->isChecked();
        fields.CAFile = text(c.CAFile);
        fields.Pipelining = c.Pipelining->isChecked();
    }
}

// Returns false when input is refused or the save fails, which keeps OK from closing the dialog.
bool SettingsDialog::SpeedButton7Click() {
    if (auto refused = refusedInput()) {
        message(MessageKind::Plain, *refused);
        return false;
    }
    WaitCursor hourglass;
    // The stored value is read before copyControlsIntoSettings overwrites it, so registration runs
    // only when the box differs from what was saved: unticked to ticked registers, ticked to
    // unticked unregisters, no change does neither.
    const bool registered = store_.settings().RegisterNZB;
    if (!registered && CheckBox1->isChecked())
        RegisterFileType();
    else if (registered && !CheckBox1->isChecked())
        UnRegisterFileType();
    // RegisterFileType and UnRegisterFileType catch their own failures, so the save goes on and
    // stores the box's state either way.
    copyControlsIntoSettings();
    try {
        store_.SaveSettings();
    } catch (const std::exception& error) {
        message(MessageKind::Error, QStringLiteral("The settings could not be saved.") + kBreak +
                                        QStringLiteral("Reason: ") + QString::fromStdString(error.what()));
        return false;
    }
    return true;
}

// OK is Apply followed by the restart notice; a refused or failed Apply leaves the dialog open
// with its message shown.
void SettingsDialog::SpeedButton1Click() {
    if (!SpeedButton7Click())
        return;
    message(MessageKind::Plain, QStringLiteral("Please restart program for changes to take effect."));
    accept();
}

void SettingsDialog::SpeedButton2Click() {
    reject();
}

// Calls UnregisterType before setting the description, program and DDE fields and registering, and
// reports success or the caught exception's text in a message box.
void SettingsDialog::RegisterFileType() {
    try {
        TFileType fileType;
        fileType.SetFileExtension(".nzb");
        fileType.UnregisterType();
        fileType.Description = "NZB File";
        fileType.OpenWith = services_.programFile.toStdString();
        fileType.UseDde = true;
        fileType.DdeCommand = "[Open(%1)]";
        fileType.DdeTopic = "Tarvik";
        fileType.RegisterType();
        message(MessageKind::Information, RegisteredText());
    } catch (const std::exception& error) {
        message(MessageKind::Error, RegisterFailedText(QString::fromStdString(error.what())));
    }
}

void SettingsDialog::UnRegisterFileType() {
    try {
        TFileType fileType;
        fileType.SetFileExtension(".nzb");
        fileType.UnregisterType();
        message(MessageKind::Information, UnregisteredText());
    } catch (const std::exception& error) {
        message(MessageKind::Error, UnregisterFailedText(QString::fromStdString(error.what())));
    }
}

// Tests the address, user name and password as typed now, not the saved ones; the address check is
// the same one Apply makes.
void SettingsDialog::SpeedButton3Click() {
    const QString address = ServiceURLEdit->text().trimmed();
    if (!isServiceAddress(address)) {
        message(MessageKind::Plain,
                QStringLiteral("The service address must begin with http:// or https://."));
        return;
    }
    const std::string url = address.toStdString();
    const std::string user = text(TarvikUsernameEdit);
    const std::string password = text(TarvikPasswordEdit);
    // The values are copied into locals before runTest, so the test step reads none of the
    // dialog's controls.
    const auto settingsFile = services_.settingsFile;
    const auto options = services_.serviceOptions;
    // Stays false if the step throws, since runTest swallows that and the failure text is then
    // shown.
    bool passed = false;
    runTest([&] { passed = TAuthenticate(settingsFile, options).TestLoginAt(url, user, password); });
    message(MessageKind::Plain,
            passed ? QStringLiteral("Authentication Passed!") : QStringLiteral("Authentication Failed!"));
}

void SettingsDialog::TestServerClick(std::size_t server) {
    auto& c = servers_.at(server);
    const QString host = c.Hostname->text();
    // An empty hostname skips the port and CA file checks, so an invalid port then falls back to
    // the plain port 119.
    if (!host.isEmpty()) {
        if (auto refused = refusedServerInput(server)) {
            message(MessageKind::Plain, *refused);
            return;
        }
    }
    ServerSettings fields;
    fields.Hostname = host.toStdString();
    fields.Auth = c.Auth->isChecked();
    fields.Username = text(c.Username);
    fields.Password = text(c.Password);
    fields.Port = portOf(c.Port).value_or(kPlainPort);
    fields.SSL = c.SSL->isChecked();
    fields.CAFile = text(c.CAFile);
    const int count = c.Connect->position();
    const NntpTimeouts timeouts = services_.nntpTimeouts;
    ConnectionTestResult result;
    runTest([&] { result = TAuthenticate::TestConnections(fields, count, timeouts); });
    if (result.FailureReply)
        message(MessageKind::Plain, text(*result.FailureReply));
    // The up-down is set to the count the server accepted: asking for 8 when the server takes 5
    // leaves the spin at 5, then the count is reported.
    c.Connect->setPosition(result.Successful);
    message(MessageKind::Plain, QStringLiteral("Successful Connections with ") + host +
                                    QStringLiteral(" is ") + QString::number(result.Successful) +
                                    QStringLiteral("."));
}

// Only buttons that were enabled are disabled and later re-enabled, so one disabled before the
// test stays disabled after it.
void SettingsDialog::runTest(const std::function<void()>& step) {
    std::vector<QWidget*> disabled;
    for (auto* control : findChildren<QAbstractButton*>())
        if (control->isEnabled()) {
            control->setEnabled(false);
            disabled.push_back(control);
        }
    // Set before the step and cleared after it, so closeEvent and reject refuse to close the
    // dialog for the whole test.
    testRunning_ = true;
    {
        WaitCursor hourglass;
        try {
            RunWhileEventsGoOn(step);
        } catch (...) {
            // Both tests turn a failure into their result; a test that could not run at all (no
            // thread to run it on) reads as a failed one.
        }
    }
    testRunning_ = false;
    for (auto* control : disabled)
        control->setEnabled(true);
}

void SettingsDialog::message(MessageKind kind, const QString& text) {
    services_.showMessage(this, kind, text);
}

void SettingsDialog::closeEvent(QCloseEvent* event) {
    // The running test uses the dialog's values until it ends.
    if (testRunning_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Covers the Escape key and the Cancel button, which calls reject; closeEvent covers the title
// bar's close.
void SettingsDialog::reject() {
    if (testRunning_)
        return;
    QDialog::reject();
}

} // namespace tarvik

// The user's settings and the store that reads and writes them in the settings file (tarvik.INI):
// the index service account and address, the download folder, the news servers, and the main
// window's geometry.
#pragma once

#include "core/settings/SettingsCipher.h"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Connections per news server: providers cap each connection's rate, so a fast line needs many
// (30 to 50 are usual on 1 Gbit/s lines, and providers allow them).
inline constexpr int kMinServerConnections = 1;
inline constexpr int kMaxServerConnections = 50;

// One news server; an empty Hostname means the server is not used.
struct ServerSettings {
    std::string Hostname;
    bool Auth = false; // the server asks for a user name and password
    int Connect = 1;   // connections to open, kMinServerConnections to kMaxServerConnections
    std::string Username;
    std::string Password;
    int Port = 119;
    bool SSL = false;   // TLS from the first byte
    std::string CAFile; // an extra file of trusted certificate authorities for TLS
    // Several body requests on their way at once on each connection; off for a server that
    // mishandles them.
    bool Pipelining = true;
};

inline constexpr std::size_t kServerCount = 3;

inline constexpr std::string_view kServiceKindTarvik = "tarvik";
inline constexpr std::string_view kServiceKindNewznab = "newznab";

// Every setting; a default-constructed value holds the defaults of a missing key.
struct Settings {
    std::string Username; // index service account
    std::string Password;
    std::string DownloadDirectory; // without a trailing separator
    bool RegisterNZB = false;      // the program opens NZB files from the desktop
    bool WindowMaximized = false;
    int WindowTop = 10;
    int WindowLeft = 10;
    int WindowWidth = 785;
    int WindowHeight = 580;
    int PanelHeight = 248; // height of the Search Area
    int Grid1SubjectWidth = 491;
    int Grid1NewsGroupsWidth = 124;
    int Grid1FileSizeWidth = 123;
    int Grid1DateWidth = 143;
    int Grid1ImageWidth = 143;
    int Grid2SubjectWidth = 268;
    int Grid2FileSizeWidth = 72;
    int Grid2ProgessWidth = 60;
    int Grid2ServerWidth = 94;
    int Grid2NewsGroupsWidth = 124;
    int Grid2StatusWidth = 91;
    int Grid2FilenameWidth = 172;
    std::string ServiceURL = "http://127.0.0.1:8119"; // base address of the index service
    bool DesktopNotices = true; // a desktop notification when the queue is done or an entry fails
    // What the index service speaks: kServiceKindTarvik (the account above) or kServiceKindNewznab
    // (an indexer at ServiceURL, known by ApiKey; further indexers beside it).
    std::string ServiceKind = "tarvik";
    std::string ApiKey;
    std::string Indexer2URL; // empty: not used
    std::string Indexer2ApiKey;
    std::string Indexer3URL;
    std::string Indexer3ApiKey;
    // Recovery volumes of an imported post wait until a verify shows which of them are needed.
    bool HoldRecoveryFiles = true;
    // Archives and recovery files of a release go once every archive came out whole.
    bool DeleteAfterUnpack = true;
    // A release's archives are unpacked while their volumes download, each volume once it is in.
    bool DirectUnpack = true;
    std::array<ServerSettings, kServerCount> Servers; // Servers[0] holds the fields of Server1
};

// Reads the settings file when created and writes it on request. Every user makes its own store;
// the file is what they share.
class SettingsStore {
public:
    // Reads the file at `iniPath` (see LoadSettings).
    explicit SettingsStore(std::filesystem::path iniPath);

    // Reads every key on its own: a key that is missing or cannot be used takes its default, and the
    // others are unaffected. A value cannot be used when a credential does not decipher, a number
    // does not read or lies outside its field's range, or a text holds a NUL or a line break.
    // Without a readable file every field takes its default.
    void LoadSettings();

    // Writes every field to its key: values of existing keys are replaced in their lines, every
    // other line of the file stays. Takes the trailing separator off DownloadDirectory first.
    // A key whose value could not be used stays as the file has it unless its field now differs
    // from what it was loaded as or was marked with markSet: a credential of another build or a
    // mistyped number is not replaced by its default just because the file was saved.
    // Throws FileError when the file cannot be read or written; the file is then unchanged.
    void SaveSettings();

    // The field is written by the next save even when it holds the value it was loaded as. Throws
    // std::invalid_argument for an unknown field name.
    void markSet(std::string_view fieldName);

    // Fields whose keys are in the file with a value that could not be used, in file order.
    std::vector<std::string> unreadFields() const;

    Settings& settings() { return settings_; }
    const Settings& settings() const { return settings_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    SettingsCipher cipher_;
    Settings settings_;
    // Per field, in file order: what a key that could not be used was loaded as.
    std::vector<std::optional<std::string>> unreadLoadedAs_;
    std::vector<bool> markedSet_;
};

// `directory` without trailing "/" or "\" (a lone "/" stays).
std::string WithoutTrailingSeparator(std::string_view directory);

// Access to the fields by their flat names ("Username", "WindowMaximized", "Grid2ProgessWidth",
// "Server1Hostname", "Server2Port", ...), for the command-line tool.

// Every field name, in the order of the keys in the file.
const std::vector<std::string>& SettingsFieldNames();

// Sets the field from text: integers in decimal, flags as 0/1/true/false. Returns false and puts a
// message into `error` (when given) for an unknown name or a value the field cannot take.
bool SetSettingsField(Settings& settings, std::string_view name, std::string_view value, std::string* error);

// The field as text (flags as "1" or "0"); empty for an unknown name.
std::string GetSettingsField(const Settings& settings, std::string_view name);

// True for the credential fields: Username, Password, the API keys, and each server's Username and
// Password.
bool IsSecretSettingsField(std::string_view name);

} // namespace tarvik

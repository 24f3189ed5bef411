#include "core/settings/Settings.h"

#include "core/settings/IniFile.h"
#include "core/util/FileIo.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvik {
namespace {

constexpr std::string_view kMainSection = "TarvikSettings";
constexpr std::string_view kServerSectionPrefix = "NewsgroupServer";
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

using MainMember = std::variant<std::string Settings::*, bool Settings::*, int Settings::*>;
using ServerMember =
    std::variant<std::string ServerSettings::*, bool ServerSettings::*, int ServerSettings::*>;

// One field: its flat name, where it lives in the file and what it may hold.
struct Field {
    std::string name;
    std::string section;
    std::string key;
    std::variant<MainMember, ServerMember> member;
    std::size_t server = 0;
    bool secret = false;
    int minimum = INT_MIN; // a value outside is refused when set and cannot be used when read
    int maximum = INT_MAX;
    std::vector<std::string_view> choices = {}; // a text field that holds one of these only
};

template <class T> constexpr bool kIsText = std::is_same_v<std::remove_cvref_t<T>, std::string>;
template <class T> constexpr bool kIsFlag = std::is_same_v<std::remove_cvref_t<T>, bool>;

// Calls `visitor` with a reference to the field's member of `settings` (const or not).
template <class SettingsType, class Visitor>
decltype(auto) visitField(const Field& field, SettingsType& settings, Visitor&& visitor) {
    if (const auto* main = std::get_if<MainMember>(&field.member))
        return std::visit([&](auto member) -> decltype(auto) { return visitor(settings.*member); }, *main);
    auto& server = settings.Servers[field.server];
    return std::visit([&](auto member) -> decltype(auto) { return visitor(server.*member); },
                      std::get<ServerMember>(field.member));
}

std::vector<Field> makeFields() {
    std::vector<Field> fields;
    auto addMain = [&](std::string key, MainMember member, bool secret = false, int minimum = INT_MIN,
                       int maximum = INT_MAX) {
        fields.push_back(Field{key, std::string(kMainSection), key, member, 0, secret, minimum, maximum});
    };
    addMain("Username", &Settings::Username, true);
    addMain("Password", &Settings::Password, true);
    addMain("DownloadDirectory", &Settings::DownloadDirectory);
    addMain("RegisterNZB", &Settings::RegisterNZB);
    fields.push_back(Field{"WindowMaximized", std::string(kMainSection), "WindowState",
                           MainMember(&Settings::WindowMaximized)});
    addMain("WindowTop", &Settings::WindowTop);
    addMain("WindowLeft", &Settings::WindowLeft);
    addMain("WindowWidth", &Settings::WindowWidth, false, 1);
    addMain("WindowHeight", &Settings::WindowHeight, false, 1);
    addMain("PanelHeight", &Settings::PanelHeight);
    addMain("Grid1SubjectWidth", &Settings::Grid1SubjectWidth);
    addMain("Grid1NewsGroupsWidth", &Settings::Grid1NewsGroupsWidth);
    addMain("Grid1FileSizeWidth", &Settings::Grid1FileSizeWidth);
    addMain("Grid1DateWidth", &Settings::Grid1DateWidth);
    addMain("Grid1ImageWidth", &Settings::Grid1ImageWidth);
    addMain("Grid2SubjectWidth", &Settings::Grid2SubjectWidth);
    addMain("Grid2FileSizeWidth", &Settings::Grid2FileSizeWidth);
    addMain("Grid2ProgessWidth", &Settings::Grid2ProgessWidth);
    addMain("Grid2ServerWidth", &Settings::Grid2ServerWidth);
    addMain("Grid2NewsGroupsWidth", &Settings::Grid2NewsGroupsWidth);
    addMain("Grid2StatusWidth", &Settings::Grid2StatusWidth);
    addMain("Grid2FilenameWidth", &Settings::Grid2FilenameWidth);
    addMain("ServiceURL", &Settings::ServiceURL);
    addMain("DesktopNotices", &Settings::DesktopNotices);
    fields.push_back(Field{"ServiceKind",
                           std::string(kMainSection),
                           "ServiceKind",
                           MainMember(&Settings::ServiceKind),
                           0,
                           false,
                           INT_MIN,
                           INT_MAX,
                           {kServiceKindTarvik, kServiceKindNewznab}});
    addMain("ApiKey", &Settings::ApiKey, true);
    addMain("Indexer2URL", &Settings::Indexer2URL);
    addMain("Indexer2ApiKey", &Settings::Indexer2ApiKey, true);
    addMain("Indexer3URL", &Settings::Indexer3URL);
    addMain("Indexer3ApiKey", &Settings::Indexer3ApiKey, true);
    addMain("HoldRecoveryFiles", &Settings::HoldRecoveryFiles);
    addMain("DeleteAfterUnpack", &Settings::DeleteAfterUnpack);
    addMain("DirectUnpack", &Settings::DirectUnpack);

    for (std::size_t server = 0; server < kServerCount; ++server) {
        std::string number = std::to_string(server + 1);
        auto add = [&](std::string key, ServerMember member, bool secret = false, int minimum = INT_MIN,
                       int maximum = INT_MAX) {
            fields.push_back(Field{"Server" + number + key, std::string(kServerSectionPrefix) + number, key,
                                   member, server, secret, minimum, maximum});
        };
        add("Hostname", &ServerSettings::Hostname);
        add("Auth", &ServerSettings::Auth);
        add("Connect", &ServerSettings::Connect, false, kMinServerConnections, kMaxServerConnections);
        add("Username", &ServerSettings::Username, true);
        add("Password", &ServerSettings::Password, true);
        add("Port", &ServerSettings::Port, false, kMinPort, kMaxPort);
        add("SSL", &ServerSettings::SSL);
        add("CAFile", &ServerSettings::CAFile);
        add("Pipelining", &ServerSettings::Pipelining);
    }
    return fields;
}

const std::vector<Field>& allFields() {
    static const std::vector<Field> fields = makeFields();
    return fields;
}

const Field* findField(std::string_view name) {
    const auto& fields = allFields();
    auto found = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
    return found == fields.end() ? nullptr : &*found;
}

std::size_t fieldIndex(const Field& field) {
    return static_cast<std::size_t>(&field - allFields().data());
}

std::optional<long long> parseNumber(std::string_view text) {
    long long number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return number;
}

std::optional<int> parseInteger(std::string_view text) {
    auto number = parseNumber(text);
    if (!number || *number < INT_MIN || *number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*number);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool holdsLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool fail(std::string* error, std::string message) {
    if (error)
        *error = std::move(message);
    return false;
}

bool isChoice(const Field& field, std::string_view text) {
    return field.choices.empty() ||
           std::find(field.choices.begin(), field.choices.end(), text) != field.choices.end();
}

std::string choiceList(const Field& field) {
    std::string list;
    for (std::size_t i = 0; i < field.choices.size(); ++i)
        list += std::string(i == 0                          ? ""
                            : i + 1 == field.choices.size() ? " or "
                                                            : ", ") +
                std::string(field.choices[i]);
    return list;
}

// Puts the stored text into the field; false, leaving the field alone, when the text cannot be used.
bool readField(const Field& field, Settings& settings, const std::string& stored,
               const SettingsCipher& cipher) {
    return visitField(field, settings, [&](auto& member) {
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (kIsText<T>) {
            auto text = field.secret ? cipher.decipher(stored) : std::optional<std::string>(stored);
            // Such a text could not be written back to its line, nor go into a protocol line.
            if (!text || holdsLineBreakOrNul(*text) || !isChoice(field, *text))
                return false;
            member = std::move(*text);
        } else if constexpr (kIsFlag<T>) {
            auto number = parseNumber(stored);
            if (!number)
                return false;
            member = *number != 0;
        } else {
            auto number = parseInteger(stored);
            if (!number || *number < field.minimum || *number > field.maximum)
                return false;
            member = *number;
        }
        return true;
    });
}

} // namespace

std::string WithoutTrailingSeparator(std::string_view directory) {
    while (directory.size() > 1 && (directory.back() == '/' || directory.back() == '\\'))
        directory.remove_suffix(1);
    if (directory == "\\")
        return {};
    return std::string(directory);
}

SettingsStore::SettingsStore(std::filesystem::path iniPath) : path_(std::move(iniPath)) {
    LoadSettings();
}

void SettingsStore::LoadSettings() {
    const auto& fields = allFields();
    settings_ = Settings{};
    unreadLoadedAs_.assign(fields.size(), std::nullopt);
    markedSet_.assign(fields.size(), false);
    IniFile file;
    try {
        file = IniFile::Load(path_);
    } catch (const FileError&) {
        return; // reading settings is housekeeping: the defaults stand
    }
    std::vector<bool> unread(fields.size(), false);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto stored = file.value(fields[i].section, fields[i].key);
        if (stored && !readField(fields[i], settings_, *stored, cipher_))
            unread[i] = true;
    }
    settings_.DownloadDirectory = WithoutTrailingSeparator(settings_.DownloadDirectory);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (unread[i])
            unreadLoadedAs_[i] = GetSettingsField(settings_, fields[i].name);
    }
}

void SettingsStore::SaveSettings() {
    const auto& fields = allFields();
    IniFile file = IniFile::Load(path_); // an unreadable file is never replaced by one without its lines
    settings_.DownloadDirectory = WithoutTrailingSeparator(settings_.DownloadDirectory);
    std::vector<bool> written(fields.size(), false);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        std::string value = GetSettingsField(settings_, field.name);
        if (unreadLoadedAs_[i] && !markedSet_[i] && value == *unreadLoadedAs_[i] &&
            file.value(field.section, field.key))
            continue;
        if (field.secret)
            value = cipher_.encipher(value);
        try {
            file.setValue(field.section, field.key, value);
        } catch (const std::invalid_argument&) {
            throw FileError("Cannot write \"" + path_.string() + "\": " + field.name + " holds a line break");
        }
        written[i] = true;
    }
    file.save(path_);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (written[i]) {
            unreadLoadedAs_[i].reset();
            markedSet_[i] = false;
        }
    }
}

void SettingsStore::markSet(std::string_view fieldName) {
    const Field* field = findField(fieldName);
    if (!field)
        throw std::invalid_argument("Unknown setting \"" + std::string(fieldName) + "\"");
    markedSet_[fieldIndex(*field)] = true;
}

std::vector<std::string> SettingsStore::unreadFields() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < unreadLoadedAs_.size(); ++i) {
        if (unreadLoadedAs_[i])
            names.push_back(allFields()[i].name);
    }
    return names;
}

const std::vector<std::string>& SettingsFieldNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& field : allFields())
            list.push_back(field.name);
        return list;
    }();
    return names;
}

bool SetSettingsField(Settings& settings, std::string_view name, std::string_view value, std::string* error) {
    const Field* field = findField(name);
    if (!field)
        return fail(error, "Unknown setting \"" + std::string(name) + "\"");
    std::string quoted = "\"" + field->name + "\"";
    return visitField(*field, settings, [&](auto& member) {
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (kIsText<T>) {
            if (holdsLineBreakOrNul(value))
                return fail(error, "The value of " + quoted + " cannot hold a line break");
            if (!isChoice(*field, value))
                return fail(error, quoted + " takes " + choiceList(*field));
            member =
                field->name == "DownloadDirectory" ? WithoutTrailingSeparator(value) : std::string(value);
        } else if constexpr (kIsFlag<T>) {
            if (value == "1" || equalsIgnoringCase(value, "true"))
                member = true;
            else if (value == "0" || equalsIgnoringCase(value, "false"))
                member = false;
            else
                return fail(error, quoted + " takes 0, 1, true or false");
        } else {
            auto number = parseInteger(value);
            if (!number)
                return fail(error, quoted + " takes a whole number");
            if (*number < field->minimum || *number > field->maximum)
                return fail(error, quoted + " takes a number from " + std::to_string(field->minimum) +
                                       " to " + std::to_string(field->maximum));
            member = *number;
        }
        return true;
    });
}

std::string GetSettingsField(const Settings& settings, std::string_view name) {
    const Field* field = findField(name);
    if (!field)
        return {};
    return visitField(*field, settings, [](const auto& member) -> std::string {
        using T = std::remove_cvref_t<decltype(member)>;
        if constexpr (kIsText<T>)
            return member;
        else if constexpr (kIsFlag<T>)
            return member ? "1" : "0";
        else
            return std::to_string(member);
    });
}

bool IsSecretSettingsField(std::string_view name) {
    const Field* field = findField(name);
    return field && field->secret;
}

} // namespace tarvik

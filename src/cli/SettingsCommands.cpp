// `set` and `show`: the settings file by field name.
#include "cli/Command.h"
#include "cli/JsonWriter.h"
#include "core/settings/Settings.h"
#include "download/OutputPaths.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace tarvik::cli {
namespace {

// Given on a command line, a relative path means one below where `set` runs; the engine runs
// elsewhere later, so the path is stored as the full one it names now.
std::string fullPathOf(const std::string& path) {
    std::filesystem::path given(path);
    std::error_code unresolved;
    if (!given.empty() && given.is_relative())
        if (auto full = std::filesystem::absolute(given, unresolved); !unresolved)
            return full.lexically_normal().string();
    return path;
}

// The server number of a ServernCAFile field name.
std::optional<int> caFileServer(std::string_view name) {
    if (name.size() == std::string_view("Server1CAFile").size() && name.starts_with("Server") &&
        name.ends_with("CAFile") && name[6] >= '1' && name[6] <= '3')
        return name[6] - '0';
    return std::nullopt;
}

bool applySetting(CommandContext& context, Settings& settings, std::string_view name, std::string_view value,
                  std::vector<std::string>& named) {
    std::string error;
    if (!SetSettingsField(settings, name, value, &error)) {
        context.err << "tarvik-cli set: " << error << "\n";
        return false;
    }
    if (name == "DownloadDirectory") {
        settings.DownloadDirectory = WithoutTrailingSeparator(fullPathOf(settings.DownloadDirectory));
        if (auto refused = RefusedDownloadFolder(settings.DownloadDirectory)) {
            context.err << "tarvik-cli set: " << *refused << "\n";
            return false;
        }
    }
    if (auto server = caFileServer(name)) {
        auto& caFile = settings.Servers[*server - 1].CAFile;
        caFile = fullPathOf(caFile);
        std::error_code unreadable;
        if (!caFile.empty() && !std::filesystem::is_regular_file(caFile, unreadable)) {
            context.err << "tarvik-cli set: The CA file of server " << *server
                        << " does not exist: " << caFile << "\n";
            return false;
        }
    }
    named.emplace_back(name);
    return true;
}

int SetCommand(CommandContext& context, CommandArgs args) {
    if (args.empty()) {
        context.err << "tarvik-cli set: give one or more Field=Value, or --stdin Field\n";
        return ExitError;
    }
    SettingsStore store(context.profile.settingsFile());
    Settings changed = store.settings();
    std::vector<std::string> named; // written even when equal to what the file's value read as
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--stdin") {
            // A secret given on the command line is visible to every user of the machine.
            if (i + 1 >= args.size()) {
                context.err << "tarvik-cli set: --stdin needs a field name\n";
                return ExitError;
            }
            std::string value;
            std::getline(std::cin, value);
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
            if (!applySetting(context, changed, args[++i], value, named))
                return ExitError;
            continue;
        }
        auto equals = arg.find('=');
        if (equals == std::string::npos) {
            context.err << "tarvik-cli set: \"" << arg << "\" is not Field=Value\n";
            return ExitError;
        }
        if (!applySetting(context, changed, std::string_view(arg).substr(0, equals),
                          std::string_view(arg).substr(equals + 1), named))
            return ExitError;
    }
    // Only a complete, valid set of changes reaches the file.
    context.profile.ensureExists();
    store.settings() = changed;
    for (const auto& name : named)
        store.markSet(name);
    store.SaveSettings();
    return ExitOk;
}

// The value `show` prints for a field: credentials never leave the file in clear.
std::string shownValue(const Settings& settings, const std::string& name) {
    auto value = GetSettingsField(settings, name);
    if (IsSecretSettingsField(name) && !value.empty())
        value = "********";
    return value;
}

void printSettingsJson(std::ostream& out, const SettingsStore& store) {
    JsonWriter json(out);
    json.beginObject();
    json.member("file", store.path().string());
    json.key("unread");
    json.beginArray();
    for (const auto& name : store.unreadFields())
        json.value(name);
    json.endArray();
    json.key("fields");
    json.beginObject();
    for (const auto& name : SettingsFieldNames())
        json.member(name, shownValue(store.settings(), name));
    json.endObject();
    json.endObject();
}

int ShowCommand(CommandContext& context, CommandArgs args) {
    bool asJson = false;
    for (const auto& arg : args) {
        if (arg != "--json") {
            context.err << "tarvik-cli show: unexpected \"" << arg << "\" (takes only --json)\n";
            return ExitError;
        }
        asJson = true;
    }
    SettingsStore store(context.profile.settingsFile());
    if (asJson) {
        printSettingsJson(context.out, store);
        return ExitOk;
    }
    context.out << "# " << store.path().string() << "\n";
    // The values below are those in effect; a value the file holds but that cannot be used is
    // named, as its default shows in its place.
    if (auto unread = store.unreadFields(); !unread.empty()) {
        context.out << "# cannot be used as written in the file, so the default is in effect:";
        for (const auto& name : unread)
            context.out << " " << name;
        context.out << "\n";
    }
    for (const auto& name : SettingsFieldNames())
        context.out << name << "=" << shownValue(store.settings(), name) << "\n";
    return ExitOk;
}

const CommandRegistration setCommand(Command{
    10, "set", "Field=Value ...", "write settings fields (credentials are stored enciphered)", &SetCommand});
const CommandRegistration showCommand(Command{
    11, "show", "[--json]", "print every settings field, credentials masked (--json: as JSON)",
    &ShowCommand});

} // namespace
} // namespace tarvik::cli

// `set` and `show`: the settings file by field name.
#include "cli/Command.h"
#include "core/Settings.h"

#include <ostream>

namespace tarvik::cli {
namespace {

int SetCommand(CommandContext& context, CommandArgs args) {
    if (args.empty()) {
        context.err << "tarvik-cli set: give one or more Field=Value\n";
        return ExitError;
    }
    SettingsStore store(context.profile.settingsFile());
    Settings changed = store.settings();
    for (const auto& arg : args) {
        auto equals = arg.find('=');
        if (equals == std::string::npos) {
            context.err << "tarvik-cli set: \"" << arg << "\" is not Field=Value\n";
            return ExitError;
        }
        std::string error;
        if (!SetSettingsField(changed, std::string_view(arg).substr(0, equals),
                              std::string_view(arg).substr(equals + 1), &error)) {
            context.err << "tarvik-cli set: " << error << "\n";
            return ExitError;
        }
    }
    // Only a complete, valid set of changes reaches the file.
    context.profile.ensureExists();
    store.settings() = changed;
    store.SaveSettings();
    return ExitOk;
}

int ShowCommand(CommandContext& context, CommandArgs args) {
    if (!args.empty()) {
        context.err << "tarvik-cli show: takes no arguments\n";
        return ExitError;
    }
    SettingsStore store(context.profile.settingsFile());
    context.out << "# " << store.path().string() << "\n";
    for (const auto& name : SettingsFieldNames()) {
        auto value = GetSettingsField(store.settings(), name);
        if (IsSecretSettingsField(name) && !value.empty())
            value = "********";
        context.out << name << "=" << value << "\n";
    }
    return ExitOk;
}

const CommandRegistration setCommand(Command{
    10, "set", "Field=Value ...", "write settings fields (credentials are stored enciphered)", &SetCommand});
const CommandRegistration showCommand(Command{
    11, "show", "", "print every settings field, credentials masked", &ShowCommand});

} // namespace
} // namespace tarvik::cli

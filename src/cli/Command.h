// The sub-commands of tarvik-cli: each gets the profile it works on and its own arguments, and
// returns the program's exit code.
#pragma once

#include "core/settings/Profile.h"

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cli {

struct CommandContext {
    Profile profile;
    std::ostream& out;
    std::ostream& err;
};

using CommandArgs = std::span<const std::string>;

struct Command {
    int order; // place in the --help list
    std::string_view name;
    std::string_view usage;   // arguments after the name
    std::string_view summary; // one line for --help
    int (*run)(CommandContext& context, CommandArgs args);
};

// Every command of the tool, in the order --help lists them.
std::vector<Command> AllCommands();

// Each command file registers its commands with a static instance of this.
struct CommandRegistration {
    explicit CommandRegistration(Command command);
};

// Exit codes shared by the commands.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitError = 2;

} // namespace tarvik::cli

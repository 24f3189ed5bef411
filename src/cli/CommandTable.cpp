#include "cli/Command.h"

#include <algorithm>

namespace tarvik::cli {
namespace {

std::vector<Command>& registry() {
    static std::vector<Command> commands;
    return commands;
}

} // namespace

CommandRegistration::CommandRegistration(Command command) {
    registry().push_back(command);
}

std::vector<Command> AllCommands() {
    auto commands = registry();
    // Registration order is link order; the name settles equal places so --help never depends on it.
    std::sort(commands.begin(), commands.end(), [](const Command& a, const Command& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    return commands;
}

} // namespace tarvik::cli

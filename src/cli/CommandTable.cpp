#include "cli/Command.h"

#include <array>

namespace tarvik::cli {

std::span<const Command> AllCommands() {
    static const std::array commands = {
        Command{"set", "Field=Value ...", "write settings fields (credentials are stored enciphered)",
                &SetCommand},
        Command{"show", "", "print every settings field, credentials masked", &ShowCommand},
    };
    return commands;
}

} // namespace tarvik::cli

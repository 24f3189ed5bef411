// tarvik-cli: the download engine without a window.
#include "cli/Command.h"
#include "core/settings/Settings.h"

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

void printHelp(std::ostream& out) {
    out << "Usage: tarvik-cli [--profile DIR] COMMAND [ARGUMENTS]\n\n"
           "Tarvik finds and downloads binary files posted to Usenet.\n\n"
           "Options:\n"
           "  --profile DIR   folder that holds tarvik.INI (settings) and tarvik.DAT (the queue);\n"
           "                  default: the program's folder when writable, else ~/.config/tarvik\n"
           "  --help          show this text\n\n"
           "Commands:\n";
    for (const auto& command : tarvik::cli::AllCommands()) {
        std::string head = std::string(command.name) + " " + std::string(command.usage);
        out << "  " << head;
        out << std::string(head.size() < 30 ? 30 - head.size() : 1, ' ') << command.summary << "\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace tarvik::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<tarvik::Profile> profile;
    std::size_t next = 0;
    for (; next < args.size(); ++next) {
        if (args[next] == "--help" || args[next] == "-h") {
            printHelp(std::cout);
            return ExitOk;
        }
        // For the shell's completion, which thus never lists a command or field the program lacks:
        // each command with its usage line, and the settings field names.
        if (args[next] == "--list-commands") {
            for (const auto& command : AllCommands())
                std::cout << command.name << " " << command.usage << "\n";
            return ExitOk;
        }
        if (args[next] == "--list-fields") {
            for (const auto& name : tarvik::SettingsFieldNames())
                std::cout << name << "\n";
            return ExitOk;
        }
        if (args[next] == "--profile") {
            if (next + 1 >= args.size()) {
                std::cerr << "tarvik-cli: --profile needs a folder\n";
                return ExitError;
            }
            profile.emplace(args[++next]);
            continue;
        }
        break;
    }
    if (next >= args.size()) {
        printHelp(std::cerr);
        return ExitError;
    }
    for (const auto& command : AllCommands()) {
        if (command.name != args[next])
            continue;
        try {
            CommandContext context{profile ? *profile : tarvik::Profile::Default(), std::cout, std::cerr};
            return command.run(context, CommandArgs(args).subspan(next + 1));
        } catch (const std::exception& error) {
            std::cerr << "tarvik-cli: " << error.what() << "\n";
            return ExitError;
        }
    }
    std::cerr << "tarvik-cli: unknown command \"" << args[next] << "\" (see --help)\n";
    return ExitError;
}

// `decode`: joins and decodes files as the part files of one finished download.
#include "cli/Command.h"
#include "core/tables/QueueStatus.h"
#include "decoding/JoinAndDecode.h"

#include <ostream>

namespace tarvik::cli {
namespace {

// Every argument other than "-o FOLDER" is taken as a part file, even one starting with '-'. If -o
// is given more than once, the last one wins.
int DecodeCommand(CommandContext& context, CommandArgs args) {
    std::filesystem::path outputDir = ".";
    std::vector<std::filesystem::path> parts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) {
                context.err << "tarvik-cli decode: -o needs a folder\n";
                return ExitError;
            }
            outputDir = args[++i];
            continue;
        }
        parts.emplace_back(args[i]);
    }
    if (parts.empty()) {
        context.err << "tarvik-cli decode: give one or more part files\n";
        return ExitError;
    }

    JoinDecodeResult result = JoinAndDecode(parts, outputDir);
    // allComplete starts false when there are no reports, so an empty result exits with
    // ExitFailed. Otherwise the exit is ExitOk only if every report has the Complete state.
    bool allComplete = !result.Reports.empty();
    for (const auto& report : result.Reports) {
        context.out << report.Status << "\t" << report.Filename << "\n";
        allComplete = allComplete && HasState(report.Status, QueueState::Complete);
    }
    return allComplete ? ExitOk : ExitFailed;
}

// Order 30 sets the place of decode in the --help list; ties with other commands are settled by
// name.
const CommandRegistration decodeCommand(Command{30, "decode", "[-o DIR] FILE...",
                                                "decode the part files of one download into DIR (default: .)",
                                                &DecodeCommand});

} // namespace
} // namespace tarvik::cli

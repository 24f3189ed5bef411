// `unpack`: finds the archive sets in a folder and unpacks each, as post-processing does for a
// finished release.
#include "cli/Command.h"
#include "core/util/SafePath.h"
#include "unpack/Unpack.h"

#include <csignal>
#include <optional>
#include <ostream>
#include <unistd.h>

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;
using namespace tarvik::unpack;

volatile std::sig_atomic_t unpackInterruptedBy = 0;

extern "C" void noteUnpackInterrupt(int signal) {
    unpackInterruptedBy = signal;
}

// Ctrl-C or SIGTERM stops the running unpack at its next block: the file in progress is removed,
// finished ones stay, the volumes are kept. A second signal ends the program at once.
class UnpackInterrupt {
public:
    UnpackInterrupt() {
        unpackInterruptedBy = 0;
        struct sigaction action {};
        action.sa_handler = &noteUnpackInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(SIGINT, &action, &previousInt_);
        ::sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~UnpackInterrupt() {
        ::sigaction(SIGINT, &previousInt_, nullptr);
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    UnpackInterrupt(const UnpackInterrupt&) = delete;
    UnpackInterrupt& operator=(const UnpackInterrupt&) = delete;
    int signal() const { return unpackInterruptedBy; }

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// The recovery files of a set: name.par2 and name.volNN+MM.par2 beside its volumes.
std::vector<fs::path> RecoveryFilesOf(const ArchiveSet& set, const fs::path& folder) {
    std::vector<fs::path> files;
    const auto base = set.volumes.empty() ? std::string() : set.volumes.front().filename().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        if (name.size() < 5 || name.substr(name.size() - 5) != ".par2")
            continue;
        auto stem = name.substr(0, name.size() - 5);
        if (auto vol = stem.rfind(".vol");
            vol != std::string::npos && stem.find('+', vol) != std::string::npos)
            stem.resize(vol);
        if (SafePathComponent(stem) == set.name)
            files.push_back(entry.path());
    }
    return files;
}

std::string Summary(const UnpackResult& result, const fs::path& destination) {
    switch (result.outcome) {
    case UnpackOutcome::Unpacked:
        return std::to_string(result.files.size()) + " files into " + destination.string();
    case UnpackOutcome::Refused: {
        std::string text = result.message + ":";
        for (const auto& r : result.refused)
            text += " " + r.name + " (" + r.reason + ")";
        return text;
    }
    default:
        return result.message;
    }
}

int UnpackCommand(CommandContext& context, CommandArgs args) {
    std::optional<fs::path> folder, to;
    bool keep = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--keep") {
            keep = true;
        } else if (args[i] == "--to" && i + 1 < args.size()) {
            to = fs::path(args[++i]);
        } else if (!args[i].starts_with("-") && !folder) {
            folder = fs::path(args[i]);
        } else {
            context.err << "tarvik-cli unpack: unknown argument " << args[i] << "\n"
                        << "usage: tarvik-cli unpack FOLDER [--to DEST] [--keep]\n";
            return ExitError;
        }
    }
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) {
        context.err << "tarvik-cli unpack: give a folder that holds archives\n"
                    << "usage: tarvik-cli unpack FOLDER [--to DEST] [--keep]\n";
        return ExitError;
    }
    auto sets = FindArchiveSetsIn(*folder);
    if (sets.empty()) {
        context.out << "no archives in " << folder->string() << "\n";
        return ExitOk;
    }
    UnpackInterrupt interrupt;
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    int exitCode = ExitOk;
    for (const auto& set : sets) {
        UnpackOptions options;
        options.shouldStop = [&] { return interrupt.signal() != 0; };
        int shown = -1;
        if (terminal)
            options.progress = [&](std::uint64_t done, std::uint64_t total) {
                int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
                if (percent != shown)
                    context.err << "\runpacking " << set.name << " " << percent << "%   " << std::flush;
                shown = percent;
            };
        const fs::path destination = to ? *to : *folder / set.name;
        auto result = UnpackArchiveSet(set, destination, options);
        if (terminal && shown >= 0)
            context.err << "\r" << std::string(set.name.size() + 24, ' ') << "\r" << std::flush;
        context.out << UnpackOutcomeName(result.outcome) << "\t" << set.name << "\t"
                    << Summary(result, destination) << "\n";
        if (result.ok() && !keep)
            for (const auto& failed : DeleteArchiveFiles(set, RecoveryFilesOf(set, *folder)))
                context.err << "tarvik-cli unpack: cannot delete " << failed << "\n";
        if (!result.ok())
            exitCode = ExitFailed;
        if (int signal = interrupt.signal())
            return 128 + signal;
    }
    return exitCode;
}

const CommandRegistration unpackCommand(Command{34, "unpack", "FOLDER [--to DEST] [--keep]",
                                                "unpack the archives in a folder (each into FOLDER/NAME or "
                                                "DEST), deleting them after success unless --keep",
                                                &UnpackCommand});

} // namespace
} // namespace tarvik::cli

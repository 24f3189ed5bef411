// `verify` and `repair`: checks a downloaded set against its recovery files and rebuilds what is
// damaged or missing.
#include "cli/Command.h"
#include "core/progress/TerminalProgress.h"
#include "par2/Par2Repair.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <unistd.h>

namespace tarvik::cli {
namespace {

namespace fs = std::filesystem;
using namespace tarvik::par2;

// The named recovery files first, then every other one in their folder: volumes are often posted
// under names that do not show they belong together.
std::vector<fs::path> RecoveryFiles(CommandArgs args, const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& a : args)
        files.emplace_back(a);
    std::error_code ec;
    std::vector<fs::path> others;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        auto ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        std::error_code fileEc;
        if (ext != ".par2" || !entry.is_regular_file(fileEc))
            continue;
        bool named = std::any_of(files.begin(), files.end(), [&](const fs::path& f) {
            std::error_code eq;
            return fs::equivalent(f, entry.path(), eq);
        });
        if (!named)
            others.push_back(entry.path());
    }
    std::sort(others.begin(), others.end());
    files.insert(files.end(), others.begin(), others.end());
    return files;
}

// The steps of a run (verifying, repairing) as bars with bytes, speed and time left on a terminal,
// a line per finished step in a log, nothing but the summary with --quiet.
class StepProgress {
public:
    StepProgress(std::ostream& err, bool quiet, std::string setName)
        : setName_(std::move(setName)),
          progress_(
              err, ProgressModeFor(STDERR_FILENO, quiet), [] { return TerminalWidth(STDERR_FILENO); },
              ProgressClock::now(), "steps") {}

    Par2Progress callback() {
        return [this](std::string_view stage, std::uint64_t done, std::uint64_t total) {
            if (steps_.empty() || steps_.back().key != stage) {
                endStep();
                ProgressItem step;
                step.key = std::string(stage);
                step.name = std::string(stage) + " " + setName_;
                step.state = ProgressItem::State::Running;
                steps_.push_back(std::move(step));
            }
            steps_.back().doneBytes = static_cast<std::int64_t>(done);
            steps_.back().totalBytes = static_cast<std::int64_t>(total);
            // A redraw about ten times a second is what an eye follows; the kernels call far more often.
            const auto now = ProgressClock::now();
            if (now - lastShown_ >= std::chrono::milliseconds(100)) {
                lastShown_ = now;
                progress_.show(steps_, now);
            }
        };
    }

    // The bars come off the screen for other output; the next step draws them again.
    void pause() { progress_.clear(); }

    // The bars come off the screen and the finished steps and the summary stay.
    void finish() {
        endStep();
        if (!steps_.empty())
            progress_.finish(steps_, ProgressClock::now());
    }

private:
    void endStep() {
        if (steps_.empty() || steps_.back().state == ProgressItem::State::Finished)
            return;
        steps_.back().state = ProgressItem::State::Finished;
        steps_.back().doneBytes = steps_.back().totalBytes;
        steps_.back().outcome = "done";
    }

    std::string setName_;
    TerminalProgress progress_;
    std::vector<ProgressItem> steps_;
    ProgressClock::time_point lastShown_{};
};

void PrintStates(std::ostream& out, const Par2Set& set, const VerifyResult& result) {
    for (const auto& v : result.files) {
        const auto slices = set.files[v.file].slices.size();
        switch (v.state) {
        case FileState::Intact:
            if (v.underOtherName)
                out << "intact, found as " << v.at.filename().string() << "\t" << v.name << "\n";
            else
                out << "intact\t" << v.name << "\n";
            break;
        case FileState::Damaged:
            out << "damaged: " << v.badSlices() << " of " << slices << " slices";
            if (v.underOtherName)
                out << ", found as " << v.at.filename().string();
            out << "\t" << v.name << "\n";
            break;
        case FileState::Missing:
            out << "missing\t" << v.name << "\n";
            break;
        }
    }
}

void Rename(std::ostream& out, VerifyResult& result, const fs::path& folder) {
    RenameFoundFiles(result, folder, [&](const FileVerdict& v, const fs::path& from) {
        out << "renamed from " << from.filename().string() << "\t" << v.name << "\n";
    });
}

int RunSetCommand(CommandContext& context, CommandArgs given, bool repair) {
    const char* name = repair ? "repair" : "verify";
    bool quiet = false;
    std::vector<std::string> files;
    for (const auto& arg : given) {
        if (arg == "--quiet" || arg == "-q")
            quiet = true;
        else
            files.push_back(arg);
    }
    CommandArgs args(files);
    if (args.empty()) {
        context.err << "tarvik-cli " << name << ": give the set's .par2 file\n";
        return ExitError;
    }
    try {
        fs::path folder = fs::path(args[0]).parent_path();
        if (folder.empty())
            folder = ".";
        auto recoveryFiles = RecoveryFiles(args, folder);
        auto set = ReadPar2Set(recoveryFiles);
        StepProgress progress(context.err, quiet, fs::path(args[0]).filename().string());
        auto result = VerifySet(set, folder, recoveryFiles, progress.callback());
        if (result.intact() || !repair)
            progress.finish();
        else
            progress.pause();
        PrintStates(context.out, set, result);
        if (result.intact()) {
            Rename(context.out, result, folder);
            return ExitOk;
        }
        if (!repair) {
            auto sound = SoundRecoverySlices(set, result.missingSlices);
            if (sound.size() < result.missingSlices) {
                context.out << "not enough recovery blocks: " << result.missingSlices - sound.size()
                            << " more needed\n";
                return ExitError;
            }
            context.out << "repairable: " << result.missingSlices << " slices to rebuild, "
                        << set.recovery.size() << " recovery blocks\n";
            return ExitFailed;
        }
        auto before = result;
        RepairSet(set, folder, result, {}, progress.callback());
        progress.finish();
        for (const auto& v : result.files)
            if (before.files[v.file].state != FileState::Intact)
                context.out << "repaired\t" << v.name << "\n";
        Rename(context.out, result, folder);
        return ExitOk;
    } catch (const Par2Error& e) {
        context.out << e.what() << "\n";
        return ExitError;
    } catch (const std::exception& e) {
        context.err << "tarvik-cli " << name << ": " << e.what() << "\n";
        return ExitError;
    }
}

int VerifyCommand(CommandContext& context, CommandArgs args) {
    return RunSetCommand(context, args, false);
}

int RepairCommand(CommandContext& context, CommandArgs args) {
    return RunSetCommand(context, args, true);
}

const CommandRegistration verifyCommand(Command{32, "verify", "[--quiet] SET.par2 [PAR2...]",
                                                "check a set's files against its recovery files",
                                                &VerifyCommand});
const CommandRegistration repairCommand(Command{
    33, "repair", "[--quiet] SET.par2 [PAR2...]",
    "rebuild a set's damaged or missing files from its recovery files", &RepairCommand});

} // namespace
} // namespace tarvik::cli

// `get` and `download`: the download manager run from the command line until the queue is done.
#include "cli/CliServices.h"
#include "cli/Command.h"
#include "cli/SavedQueue.h"
#include "core/tables/QueueFile.h"
#include "core/tables/QueueStatus.h"
#include "core/threads/BackgroundThreads.h"
#include "core/threads/UiDispatcher.h"
#include "download/DownloadManager.h"
#include "nzb/NzbImporter.h"

#include <csignal>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <unistd.h>

namespace tarvik::cli {
namespace {

using namespace std::chrono_literals;

// Messages of the import go to standard error; a file that needs repair is not repaired here.
class QuietConsole : public Prompter, public StatusLine {
public:
    explicit QuietConsole(std::ostream& err) : err_(err) {}
    void showMessage(const std::string& text) override { err_ << text << "\n"; }
    bool askYesNo(const std::string& text, const std::string&) override {
        err_ << text << " No (repair it with: tarvik-cli import --repair)\n";
        return false;
    }
    void setStatusText(const std::string&) override {}

private:
    std::ostream& err_;
};

struct Options {
    std::filesystem::path outputFolder;
    std::vector<std::filesystem::path> nzbFiles;
};

bool parseOptions(CommandContext& context, std::string_view command, CommandArgs args, bool takesFiles,
                  Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) {
                context.err << "tarvik-cli " << command << ": -o needs a folder\n";
                return false;
            }
            options.outputFolder = args[++i];
        } else if (takesFiles) {
            options.nzbFiles.emplace_back(args[i]);
        } else {
            context.err << "tarvik-cli " << command << ": unexpected \"" << args[i] << "\"\n";
            return false;
        }
    }
    if (takesFiles && options.nzbFiles.empty()) {
        context.err << "tarvik-cli " << command << ": give one or more NZB files\n";
        return false;
    }
    return true;
}

// Ctrl-C (SIGINT) or a polite kill (SIGTERM) while the queue downloads ends the run as closing the
// window does: unfinished entries keep their part files and their saved rows, and the next run
// goes on from there. A second signal ends the program at once, as without this.
volatile std::sig_atomic_t interruptedBy = 0;

extern "C" void noteInterrupt(int signal) {
    interruptedBy = signal;
}

class InterruptCatcher {
public:
    InterruptCatcher() {
        interruptedBy = 0;
        struct sigaction action {};
        action.sa_handler = &noteInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(SIGINT, &action, &previousInt_);
        ::sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~InterruptCatcher() {
        ::sigaction(SIGINT, &previousInt_, nullptr);
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    int signal() const { return interruptedBy; }

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

// One line about the whole queue: entries done, bytes so far, speed.
class ProgressReport {
public:
    ProgressReport(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

    void show(const QueueTable& queue, bool last) {
        auto now = std::chrono::steady_clock::now();
        if (!last && now - shown_ < (terminal_ ? 250ms : 5s))
            return;
        std::size_t done = 0;
        double bytes = 0;
        for (const auto& row : queue.rows()) {
            done += IsUnfinished(row.record.Status) ? 0 : 1;
            bytes += static_cast<double>(row.record.FileSize) * 1024.0 * row.record.Progress / 10000.0;
        }
        double seconds = std::chrono::duration<double>(now - started_).count();
        std::ostringstream line;
        line << done << "/" << queue.count() << " entries, " << std::fixed << std::setprecision(1)
             << bytes / 1048576.0 << " MiB, " << (seconds > 0 ? bytes / 1048576.0 / seconds : 0.0)
             << " MiB/s";
        if (terminal_)
            err_ << "\r" << line.str() << "\033[K" << (last ? "\n" : "") << std::flush;
        else
            err_ << line.str() << "\n";
        shown_ = now;
    }

private:
    std::ostream& err_;
    bool terminal_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point shown_{};
};

int runQueue(CommandContext& context, std::string_view command, const Options& options, bool import) {
    // The window would save its own copy of the queue over ours, and both would run the same entries.
    auto claim = ClaimProfile(context.profile);
    if (claim.windowOpen()) {
        context.err << "tarvik-cli " << command
                    << ": the window has the download queue of this profile open; download there, or close "
                       "the window first\n";
        return ExitFailed;
    }
    auto login = MakeLoginCheck(context.profile);
    if (!login->CheckLogin()) {
        context.err << NotAuthenticatedMessage << "\n";
        return ExitFailed;
    }
    QueueTable queue;
    if (!LoadSavedQueue(context, command, queue))
        return ExitError;
    // Entries cut off by an earlier run start again, as at the start of the window. So does an entry
    // saved while it was being decoded: no worker is left to finish it, and the run would wait for
    // it for ever.
    ResetInterruptedEntries(queue);
    for (std::size_t row = 0; row < queue.count(); ++row)
        if (HasState(queue.at(row).Status, QueueState::Decoding))
            queue.setField(row, QueueRecord::fStatus, StatusText(QueueState::Enqueued));

    if (import) {
        QuietConsole console(context.err);
        NzbImporter importer(queue, console, console, nullptr, nullptr);
        for (const auto& nzb : options.nzbFiles) {
            auto report = importer.ImportNzbFile(std::filesystem::absolute(nzb));
            if (report.outcome != NzbImportOutcome::Imported) {
                context.err << "tarvik-cli " << command << ": " << nzb.string() << ": "
                            << (report.reason.empty() ? ImportFailedText : report.reason) << "\n";
                return ExitFailed;
            }
        }
        // Saved at once: a run that is killed never gets to the save at its end.
        SaveQueueFile(context.profile.queueFile(), queue);
    }
    if (!options.outputFolder.empty())
        std::filesystem::create_directories(options.outputFolder);

    auto dispatcher = std::make_shared<EventLoopDispatcher>();
    auto& ui = *dispatcher;
    bool managerEnded = false;
    DownloadManagerConfig config;
    config.queue = &queue;
    config.ui = dispatcher;
    config.settingsFile = context.profile.settingsFile();
    config.fallbackDownloadFolder = context.profile.folder() / "Downloads";
    config.downloadFolder = options.outputFolder.empty() ? std::filesystem::path{}
                                                         : std::filesystem::absolute(options.outputFolder);
    config.onTerminated = [&] { managerEnded = true; };
    config.serverTrouble = [&](const std::string& text) {
        context.err << "tarvik-cli " << command << ": " << text << "\n";
    };
    auto manager = TDownloadManager::Start(config);

    ProgressReport progress(context.err, ::isatty(STDERR_FILENO) == 1);
    InterruptCatcher interrupt;
    auto finished = [&] {
        if (managerEnded || interrupt.signal() != 0)
            return true;
        bool busy = manager->RunningWorkers() > 0;
        for (const auto& row : queue.rows())
            busy = busy || IsUnfinished(row.record.Status);
        return !busy;
    };
    while (!ui.runUntil(finished, 200ms))
        progress.show(queue, false);
    progress.show(queue, true);
    bool endedByItself = managerEnded;
    const int interruptedBySignal = interrupt.signal();

    manager->Terminate();
    ui.runUntil([&] { return managerEnded && BackgroundThreads::count() == 0; }, 30s);
    ui.close();
    manager.reset();

    SaveQueueFile(context.profile.queueFile(), queue);
    bool allComplete = true;
    for (const auto& row : queue.rows()) {
        context.out << row.record.Status << "\t" << row.record.Filename << "\n";
        allComplete = allComplete && HasState(row.record.Status, QueueState::Complete);
    }
    if (endedByItself)
        context.err << "tarvik-cli " << command << ": no news server connection could be opened\n";
    if (interruptedBySignal != 0) {
        context.err << "tarvik-cli " << command
                    << ": interrupted; unfinished entries go on from their part files at the next run\n";
        return 128 + interruptedBySignal;
    }
    return allComplete ? ExitOk : ExitFailed;
}

int GetCommand(CommandContext& context, CommandArgs args) {
    Options options;
    if (!parseOptions(context, "get", args, true, options))
        return ExitError;
    return runQueue(context, "get", options, true);
}

int DownloadCommand(CommandContext& context, CommandArgs args) {
    Options options;
    if (!parseOptions(context, "download", args, false, options))
        return ExitError;
    return runQueue(context, "download", options, false);
}

const CommandRegistration getCommand(Command{40, "get", "[-o DIR] NZB...",
                                             "import NZB files and download the whole queue", &GetCommand});
const CommandRegistration downloadCommand(Command{41, "download", "[-o DIR]", "download the saved queue",
                                                  &DownloadCommand});

} // namespace
} // namespace tarvik::cli

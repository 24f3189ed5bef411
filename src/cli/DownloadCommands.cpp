// `get` and `download`: the download manager run from the command line until the queue is done.
#include "cli/CliServices.h"
#include "cli/Command.h"
#include "cli/SavedQueue.h"
#include "core/progress/TerminalProgress.h"
#include "core/tables/QueueFile.h"
#include "core/tables/QueueStatus.h"
#include "core/threads/BackgroundThreads.h"
#include "core/threads/UiDispatcher.h"
#include "download/DownloadManager.h"
#include "download/OutputPaths.h"
#include "nzb/NzbImporter.h"
#include "postprocess/HeldRecovery.h"
#include "postprocess/PostProcessor.h"
#include "postprocess/Releases.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <ostream>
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
    bool quiet = false;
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
        } else if (args[i] == "--quiet" || args[i] == "-q") {
            options.quiet = true;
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

// What an entry is called before its first article names the file: posters put the file name in
// quotes in the subject; without them, the whole subject.
std::string nameInSubject(const std::string& subject) {
    const auto open = subject.find('"');
    const auto close = open == std::string::npos ? open : subject.find('"', open + 1);
    if (close == std::string::npos || close == open + 1)
        return subject;
    return subject.substr(open + 1, close - open - 1);
}

// The queue as the progress display sees it. An entry whose Status is a server's reply or a
// missing article may still be tried on another server; it counts as finished only at the end.
std::vector<ProgressItem> progressItems(const QueueTable& queue, bool atEnd) {
    static constexpr QueueState kFinal[] = {QueueState::Complete,          QueueState::Corrupt,
                                            QueueState::CorruptWithReason, QueueState::Empty,
                                            QueueState::ErrorInDownload,   QueueState::NoSegments,
                                            QueueState::SegmentListFailed, QueueState::Stopped,
                                            QueueState::StoppedWithReason};
    std::vector<ProgressItem> items;
    items.reserve(queue.count());
    for (const auto& row : queue.rows()) {
        const QueueRecord& entry = row.record;
        ProgressItem item;
        // Rows stay in place during a run; the row keeps entries of equal SubjectID apart.
        item.key = std::to_string(items.size()) + " " + entry.SubjectID;
        // The file name is known once the first article is decoded.
        item.name =
            entry.Filename.empty() || entry.Filename == "???" ? nameInSubject(entry.Subject) : entry.Filename;
        item.totalBytes = entry.FileSize * 1024;
        item.doneBytes = item.totalBytes * std::clamp(entry.Progress, 0, ProgressComplete) / ProgressComplete;
        item.outcome = entry.Status;
        const bool final = std::any_of(std::begin(kFinal), std::end(kFinal),
                                       [&](QueueState state) { return HasState(entry.Status, state); });
        if (final || (atEnd && !IsUnfinished(entry.Status)))
            item.state = ProgressItem::State::Finished;
        else if (HasState(entry.Status, QueueState::Held) ||
                 (IsUnfinished(entry.Status) && !HasState(entry.Status, QueueState::Downloading) &&
                  !HasState(entry.Status, QueueState::Decoding)))
            item.state = ProgressItem::State::Waiting;
        else
            item.state = ProgressItem::State::Running;
        items.push_back(std::move(item));
    }
    return items;
}

// One line per release that post-processing has taken on: where it stands, and its name.
std::vector<std::pair<std::string, std::string>> releaseLines(const QueueTable& queue) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& release : postprocess::GroupReleases(queue))
        if (!release.state.empty())
            lines.emplace_back(release.state, release.name);
    return lines;
}

bool releaseDone(const QueueTable& queue, const QueueRecord& entry) {
    const auto key = postprocess::ReleaseKeyOf(entry);
    for (const auto& row : queue.rows())
        if (postprocess::ReleaseKeyOf(row.record) == key)
            return row.record.Release == "Done";
    return false;
}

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

    const Settings settings = SettingsStore(context.profile.settingsFile()).settings();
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
            std::vector<std::string> added;
            for (const auto& file : report.added)
                added.push_back(file.SubjectID);
            postprocess::ArrangeImportedRows(queue, added, settings.HoldRecoveryFiles);
        }
        // Saved at once: a run that is killed never gets to the save at its end.
        SaveQueueFile(context.profile.queueFile(), queue);
    }
    if (!options.outputFolder.empty())
        std::filesystem::create_directories(options.outputFolder);

    TerminalProgress progress(
        context.err, ProgressModeFor(STDERR_FILENO, options.quiet),
        [] { return TerminalWidth(STDERR_FILENO); }, ProgressClock::now());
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
    config.crcBook = std::make_shared<CrcBook>();

    // Releases are verified, repaired and unpacked beside the downloads. Started first: it takes
    // up a release that the last run left half done.
    bool postProcessorEnded = false;
    std::shared_ptr<TDownloadManager> manager;
    postprocess::PostProcessorConfig post;
    post.queue = &queue;
    post.ui = dispatcher;
    post.downloadFolder =
        !config.downloadFolder.empty()
            ? config.downloadFolder
            : EffectiveDownloadFolder(settings.DownloadDirectory, config.fallbackDownloadFolder);
    post.unpack = MakeUnpackHook(context.profile.settingsFile());
    SetUpDirectUnpack(post, context.profile.settingsFile());
    post.crcBook = config.crcBook;
    post.entryRunning = [&manager](const std::string& subjectId) {
        return manager && manager->IsEntryRunning(subjectId);
    };
    post.onTerminated = [&] { postProcessorEnded = true; };
    auto postProcessor = postprocess::PostProcessor::Start(post);
    config.entryFinished = [postProcessor](const std::string& subjectId) {
        postProcessor->EntryFinished(subjectId);
    };
    // The manager holds when the disk is full and ends once nothing runs; the run ends with it
    // and says so last.
    std::string diskFull;
    config.diskFull = [&](const std::string& text) { diskFull = text; };
    config.serverTrouble = [&](const std::string& text) {
        progress.clear();
        context.err << "tarvik-cli " << command << ": " << text << "\n";
    };
    // The first look, before any worker runs, tells the entries earlier runs finished from those
    // this one finishes.
    progress.show(progressItems(queue, false), ProgressClock::now());
    manager = TDownloadManager::Start(config);

    InterruptCatcher interrupt;
    std::map<std::string, std::string> shownPhase; // per release name
    auto showReleases = [&] {
        for (const auto& [state, name] : releaseLines(queue)) {
            const auto phase = state.substr(0, state.find_first_of("0123456789:"));
            if (shownPhase[name] == phase)
                continue;
            shownPhase[name] = phase;
            progress.clear();
            context.err << "tarvik-cli " << command << ": " << name << ": " << state << "\n";
        }
    };
    auto finished = [&] {
        if (managerEnded || interrupt.signal() != 0)
            return true;
        bool busy = manager->RunningWorkers() > 0 || postProcessor->Busy();
        for (const auto& row : queue.rows())
            busy = busy || IsUnfinished(row.record.Status);
        return !busy;
    };
    while (!ui.runUntil(finished, 200ms)) {
        showReleases();
        progress.show(progressItems(queue, false), ProgressClock::now());
    }
    showReleases();
    progress.finish(progressItems(queue, true), ProgressClock::now());
    bool endedByItself = managerEnded;
    const int interruptedBySignal = interrupt.signal();

    manager->Terminate();
    postProcessor->Terminate();
    ui.runUntil([&] { return managerEnded && postProcessorEnded && BackgroundThreads::count() == 0; }, 30s);
    ui.close();
    manager.reset();
    postProcessor.reset();

    SaveQueueFile(context.profile.queueFile(), queue);
    bool allComplete = true;
    for (const auto& row : queue.rows()) {
        // A recovery volume its release never needed is as good as fetched.
        const bool complete =
            HasState(row.record.Status, QueueState::Complete) ||
            (HasState(row.record.Status, QueueState::Held) && releaseDone(queue, row.record));
        // Quiet leaves the entries that need a look.
        if (!options.quiet || !complete)
            context.out << row.record.Status << "\t" << row.record.Filename << "\n";
        allComplete = allComplete && complete;
    }
    for (const auto& [state, name] : releaseLines(queue)) {
        context.out << "Release " << state << "\t" << name << "\n";
        allComplete = allComplete && state == "Done";
    }
    if (!diskFull.empty()) {
        context.err << "tarvik-cli " << command << ": " << diskFull << "\n";
        return ExitFailed;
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

const CommandRegistration getCommand(Command{
    40, "get", "[-o DIR] [--quiet] NZB...",
    "import NZB files and download the whole queue; --quiet: only errors "
    "and the summary",
    &GetCommand});
const CommandRegistration downloadCommand(Command{41, "download", "[-o DIR] [--quiet]",
                                                  "download the saved queue", &DownloadCommand});

} // namespace
} // namespace tarvik::cli

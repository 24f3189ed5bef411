// `login` and `search`: the account check and a search at the index service, whose results may
// go to the saved queue.
#include "cli/CliServices.h"
#include "cli/Command.h"
#include "cli/JsonWriter.h"
#include "cli/SavedQueue.h"
#include "core/settings/Settings.h"
#include "core/tables/QueueFile.h"
#include "core/threads/BackgroundThreads.h"
#include "core/threads/UiDispatcher.h"
#include "nzb/NzbImporter.h"
#include "postprocess/HeldRecovery.h"
#include "search/MarkPictures.h"
#include "search/NewznabClient.h"
#include "search/NewznabGrab.h"
#include "search/SearchThread.h"

#include <chrono>
#include <ostream>

namespace tarvik::cli {
namespace {

// A search ends within the request's own time limit; this only guards against a worker that hangs.
constexpr auto kSearchWaitLimit = kServiceTotalTimeout + std::chrono::seconds(30);

// Texts from the service go to a terminal: control bytes become "?".
std::string printable(std::string text) {
    for (auto& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// The login check; says why it failed. A newznab indexer that cannot be asked, or that names a
// limit, is told as such: only a refused key is "Not Authenticated!".
bool loginAccepted(CommandContext& context, std::string_view command) {
    const auto answer = MakeLoginCheck(context.profile)->AskService();
    if (answer.accepted())
        return true;
    if (answer.verdict == LoginAnswer::Verdict::Unavailable &&
        UsesNewznab(SettingsStore(context.profile.settingsFile()).settings()))
        context.err << "tarvik-cli " << command << ": the indexer cannot be asked: " << answer.reason << "\n";
    else
        context.err << NotAuthenticatedMessage << "\n";
    return false;
}

int LoginCommand(CommandContext& context, CommandArgs args) {
    if (!args.empty()) {
        context.err << "tarvik-cli login: takes no arguments\n";
        return ExitError;
    }
    if (!loginAccepted(context, "login"))
        return ExitFailed;
    context.out << "Authentication Passed!\n";
    return ExitOk;
}

// Imports a newznab release's fetched NZB file into the saved queue: no questions (a file that is
// not well-formed is not repaired), messages to standard error.
class FetchedNzbConsole : public Prompter, public StatusLine {
public:
    explicit FetchedNzbConsole(std::ostream& err) : err_(err) {}
    void showMessage(const std::string& text) override { err_ << "tarvik-cli search: " << text << "\n"; }
    bool askYesNo(const std::string&, const std::string&) override { return false; }
    void setStatusText(const std::string&) override {}

private:
    std::ostream& err_;
};

ReleaseImportCount importFetchedNzb(QueueTable& queue, FetchedNzbConsole& console,
                                    const std::filesystem::path& nzb, bool holdRecovery) {
    NzbImporter importer(queue, console, console, nullptr, nullptr);
    auto report = importer.ImportNzbFile(nzb);
    std::vector<std::string> added;
    for (const auto& file : report.added)
        added.push_back(file.SubjectID);
    postprocess::ArrangeImportedRows(queue, added, holdRecovery);
    ReleaseImportCount count{report.added.size(), report.skipped.size(), {}};
    if (report.outcome != NzbImportOutcome::Imported)
        count.failure = report.reason.empty() ? ImportFailedText : report.reason;
    return count;
}

// One search to its end on this thread; with `queue`, its results not yet queued are appended
// to it as the window's auto-download does (a newznab release by its NZB file, fetched from its
// indexer). Null when the worker hung.
std::shared_ptr<TSearchThread> runSearch(CommandContext& context, const std::string& words,
                                         ResultTable& results, QueueTable* queue) {
    auto ui = std::make_shared<EventLoopDispatcher>();
    QueueTable scratch;
    FetchedNzbConsole console(context.err);
    bool finished = false;
    TSearchThread::Arguments arguments;
    arguments.SearchText = words;
    arguments.ResultTable = &results;
    arguments.QueueTable = queue ? queue : &scratch;
    arguments.AutoDownload = queue != nullptr;
    arguments.CompletePicture = CompleteMarkPicture();
    arguments.IncompletePicture = IncompleteMarkPicture();
    arguments.SettingsFile = context.profile.settingsFile();
    arguments.Ui = ui;
    arguments.OnFinished = [&finished](TSearchThread&) { finished = true; };
    if (queue) {
        bool hold = true;
        try {
            hold = SettingsStore(context.profile.settingsFile()).settings().HoldRecoveryFiles;
        } catch (const std::exception&) {
        }
        arguments.ImportRelease = [queue, &console, hold](const std::filesystem::path& nzb) {
            return importFetchedNzb(*queue, console, nzb, hold);
        };
    }
    auto worker = TSearchThread::Start(std::move(arguments));
    if (!ui->runUntil([&] { return finished; }, kSearchWaitLimit)) {
        worker->Terminate();
        // Nothing may reach the tables once this function has returned.
        ui->close();
        context.err << "tarvik-cli search: the search did not end in time\n";
        return nullptr;
    }
    // The worker's thread ends right after its completion; the program must not end under it.
    BackgroundThreads::waitForAll(std::chrono::seconds(5));
    return worker;
}

void printResultsText(std::ostream& out, const ResultTable& results) {
    out << "ID\tSubject\tGroup\tSize (KB)\tDate\tComplete\n";
    for (const auto& row : results.rows()) {
        const auto& r = row.record;
        out << r.SubjectID << "\t" << printable(r.Subject) << "\t" << printable(r.Newsgroups) << "\t"
            << r.FileSize << "\t" << printable(r.Date) << "\t"
            << (r.AvailableSegments == r.TotalSegments ? "yes" : "no") << "\n";
    }
}

// What --queue did, for the JSON output; absent without --queue.
struct QueuedCounts {
    std::size_t queued = 0;
    std::size_t alreadyQueued = 0;
    std::size_t entries = 0;
    std::string queueFile;
};

void printResultsJson(std::ostream& out, const ResultTable& results, const QueuedCounts* queued) {
    JsonWriter json(out);
    json.beginObject();
    json.key("results");
    json.beginArray();
    for (const auto& row : results.rows()) {
        const auto& r = row.record;
        json.beginObject();
        json.member("SubjectID", r.SubjectID);
        json.member("Subject", r.Subject);
        json.member("Poster", r.Poster);
        json.member("Newsgroups", r.Newsgroups);
        json.member("FileSize", r.FileSize);
        json.member("Date", r.Date);
        json.member("AvailableSegments", r.AvailableSegments);
        json.member("TotalSegments", r.TotalSegments);
        json.member("Complete", r.AvailableSegments == r.TotalSegments);
        json.endObject();
    }
    json.endArray();
    if (queued) {
        json.key("queue");
        json.beginObject();
        json.member("queued", queued->queued);
        json.member("alreadyQueued", queued->alreadyQueued);
        json.member("entries", queued->entries);
        json.member("file", queued->queueFile);
        json.endObject();
    }
    json.endObject();
}

int SearchCommand(CommandContext& context, CommandArgs args) {
    bool queueResults = false;
    bool asJson = false;
    std::string words;
    for (const auto& arg : args) {
        if (arg == "--queue" && !queueResults) {
            queueResults = true;
            continue;
        }
        if (arg == "--json" && !asJson) {
            asJson = true;
            continue;
        }
        words += (words.empty() ? "" : " ") + arg;
    }
    if (words.empty()) {
        context.err << "tarvik-cli search: give the words to search for\n";
        return ExitError;
    }
    // Held until the queue is saved, so that no window opens on the queue meanwhile; a window that
    // has it open would save its own copy over ours.
    std::optional<ProfileClaim> claim;
    if (queueResults) {
        claim = ClaimProfile(context.profile);
        if (claim->windowOpen()) {
            context.err << "tarvik-cli search: the window has the download queue of this profile open; queue "
                           "the results there, or close the window first\n";
            return ExitFailed;
        }
    }
    if (!loginAccepted(context, "search"))
        return ExitFailed;

    QueueTable queue;
    if (queueResults && !LoadSavedQueue(context, "search", queue))
        return ExitError;
    ResultTable results;
    auto worker = runSearch(context, words, results, queueResults ? &queue : nullptr);
    if (!worker)
        return ExitFailed;
    if (auto failure = worker->FailureText(); !failure.empty()) {
        context.err << "tarvik-cli search: " << failure << "\n";
        return ExitFailed;
    }
    // An indexer that failed beside others that answered, or releases that could not be queued.
    const auto indexerFailure = worker->IndexerFailureText();
    if (!indexerFailure.empty())
        context.err << "tarvik-cli search: " << printable(indexerFailure) << "\n";

    if (!queueResults) {
        if (asJson)
            printResultsJson(context.out, results, nullptr);
        else
            printResultsText(context.out, results);
        return ExitOk;
    }
    if (!asJson)
        printResultsText(context.out, results);

    const auto queueFile = context.profile.queueFile();
    if (worker->DeliveredQueueRows() > 0) {
        try {
            context.profile.ensureExists();
            SaveQueueFile(queueFile, queue);
        } catch (const std::exception& failure) {
            context.err << "tarvik-cli search: " << failure.what() << "\n";
            return ExitFailed;
        }
    }
    if (asJson) {
        QueuedCounts counts{worker->DeliveredQueueRows(), worker->AlreadyQueuedResults(), queue.count(),
                            queueFile.string()};
        printResultsJson(context.out, results, &counts);
        return indexerFailure.empty() ? ExitOk : ExitFailed;
    }
    context.out << worker->DeliveredQueueRows() << " queued, " << worker->AlreadyQueuedResults()
                << " already queued; " << queue.count() << " entries in " << queueFile.string() << "\n";
    return indexerFailure.empty() ? ExitOk : ExitFailed;
}

const CommandRegistration loginCommand(Command{
    50, "login", "", "check the index service account of the settings (exit 0: accepted)", &LoginCommand});
const CommandRegistration searchCommand(Command{
    51, "search", "[--queue] [--json] WORDS...",
    "search the index service and print the results; --queue appends those not yet queued to the saved "
    "queue; --json prints them as JSON",
    &SearchCommand});

} // namespace
} // namespace tarvik::cli

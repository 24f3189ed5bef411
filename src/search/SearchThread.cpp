/*
 * Runs one search on a self-owning worker thread, taking its client and newznab indexers from the
 * settings file. With indexers, it asks each one and may grab the releases' NZB files; otherwise
 * it fetches the index service's binary answer and stages it. Either way, staged results reach the
 * window's tables through synchronous runs on the UI thread. Failure texts are kept under a mutex
 * for the UI to read, and Finish empties the staging once Execute returns.
 */
#include "search/SearchThread.h"

#include "core/settings/Settings.h"
#include "core/threads/SelfOwningWorker.h"
#include "core/util/ByteStream.h"
#include "search/SearchRequest.h"

#include <stdexcept>

namespace tarvik {
namespace {

ServiceClient clientFromSettingsFile(const std::filesystem::path& settingsFile,
                                     ServiceClientOptions options) {
    SettingsStore settings(settingsFile);
    return ServiceClient::FromSettings(settings.settings(), std::move(options));
}

std::vector<NewznabIndexer> indexersFromSettingsFile(const std::filesystem::path& settingsFile) {
    SettingsStore settings(settingsFile);
    // An empty list sends Execute down the index service path.
    if (!UsesNewznab(settings.settings()))
        return {};
    return NewznabIndexersOf(settings.settings());
}

} // namespace

TSearchThread::TSearchThread(Arguments arguments)
    : arguments_(std::move(arguments)),
      client_(clientFromSettingsFile(arguments_.SettingsFile, arguments_.ClientOptions)),
      indexers_(indexersFromSettingsFile(arguments_.SettingsFile)),
      Staging(arguments_.CompletePicture, arguments_.IncompletePicture) {}

TSearchThread::~TSearchThread() = default;

std::shared_ptr<TSearchThread> TSearchThread::Start(Arguments arguments) {
    // Checked before the worker exists, since Execute and the deliveries dereference all three.
    if (!arguments.ResultTable || !arguments.QueueTable || !arguments.Ui)
        throw std::invalid_argument("a search needs a result table, a queue table and a UI hand-over");
    std::shared_ptr<TSearchThread> worker(new TSearchThread(std::move(arguments)));
    // The worker's completion holds it until it has run on the UI thread.
    std::function<void()> completion = [worker] {
        if (worker->arguments_.OnFinished)
            worker->arguments_.OnFinished(*worker);
    };
    StartSelfOwningWorker(
        worker, worker->arguments_.Ui,
        [](TSearchThread& self) {
            // Execute catches every exception, so Finish always runs after it.
            self.Execute(self.stop_.get_token());
            self.Finish();
        },
        std::move(completion));
    return worker;
}

std::string TSearchThread::FailureText() const {
    // The worker writes the failure texts while the UI may read them.
    std::lock_guard lock(failureMutex_);
    return failure_;
}

std::string TSearchThread::IndexerFailureText() const {
    std::lock_guard lock(failureMutex_);
    return indexerFailure_;
}

bool TSearchThread::IsQueued(const std::string& subjectId) {
    bool found = false;
    auto& queue = *arguments_.QueueTable;
    // The worker waits until the lookup has run on the UI thread, so the queue is read only there
    // and `found` is set before it is returned.
    arguments_.Ui->runAndWait([&] { found = queue.locate(QueueRecord::fSubjectID, subjectId).has_value(); });
    return found;
}

void TSearchThread::SearchIndexers(std::stop_token stop) {
    // Every indexer is asked; one that fails costs its own releases only, unless all fail.
    std::string failures;
    std::size_t answered = 0;
    for (const auto& indexer : indexers_) {
        if (stop.stop_requested())
            return;
        try {
            const auto answer = AskNewznab(indexer, NewznabSearchPath(arguments_.SearchText, indexer.ApiKey),
                                           arguments_.ClientOptions);
            ++answered;
            for (const auto& release : answer.Releases)
                if (release.Size > 0)
                    Staging.AddReleaseRow(release, indexer.Url);
        } catch (const std::exception& error) {
            // Messages are joined with "; " in indexer order.
            failures += (failures.empty() ? "" : "; ") + std::string(error.what());
        }
    }
    {
        std::lock_guard lock(failureMutex_);
        indexerFailure_ = failures;
        // The search itself fails only when no indexer answered; otherwise the messages stay
        // indexer failures beside the results.
        if (answered == 0)
            failure_ = failures;
    }
    if (stop.stop_requested() || answered == 0)
        return;
    arguments_.Ui->runAndWait([this] {
        Staging.DeliverResults(*arguments_.ResultTable);
        deliveredResults_ = Staging.Results().count();
    });
    // Grabbing needs both auto-download and an importer; without either, only results are shown.
    if (!arguments_.AutoDownload || !arguments_.ImportRelease)
        return;
    std::vector<ResultRecord> releases;
    // The grabbed releases are the staged rows, already delivered; the queue pointer lets
    // GrabReleases skip those queued before.
    for (const auto& row : Staging.Results().rows())
        releases.push_back(row.record);
    auto grab = GrabReleases(releases, indexers_, arguments_.ClientOptions, *arguments_.Ui,
                             arguments_.ImportRelease, stop, arguments_.QueueTable);
    deliveredQueueRows_ = grab.added;
    alreadyQueued_ = grab.skipped;
    if (!grab.failures.empty()) {
        std::lock_guard lock(failureMutex_);
        indexerFailure_ += (indexerFailure_.empty() ? "" : "; ") + grab.failures;
    }
}

void TSearchThread::Execute(std::stop_token stop) {
    try {
        if (!indexers_.empty()) {
            SearchIndexers(stop);
            return;
        }
        // The whole answer is fetched before parsing, so a stop during the fetch is noticed only
        // after it returns.
        MemoryStream Response(client_.Get(SearchRequestPath(arguments_.SearchText)));
        if (stop.stop_requested())
            return;
        auto outcome = StageSearchAnswer(
            Response, Staging, arguments_.AutoDownload,
            [this](const std::string& id) { return IsQueued(id); }, stop);
        if (outcome == SearchReadOutcome::StoppedBeforeRecords)
            return;
        arguments_.Ui->runAndWait([this] {
            Staging.DeliverResults(*arguments_.ResultTable);
            deliveredResults_ = Staging.Results().count();
        });
        // Queue rows are delivered after the results, in a second UI run.
        if (arguments_.AutoDownload)
            arguments_.Ui->runAndWait([this] {
                Staging.DeliverQueueRows(*arguments_.QueueTable);
                deliveredQueueRows_ = Staging.QueueRows().count();
                alreadyQueued_ = Staging.AlreadyQueued();
            });
    } catch (const std::exception& error) {
        std::lock_guard lock(failureMutex_);
        failure_ = error.what();
    } catch (...) {
        std::lock_guard lock(failureMutex_);
        failure_ = "unknown error";
    }
}

void TSearchThread::Finish() {
    // ReleaseResources: the staging rows and the answer go now, the object with its last owner.
    Staging.Results().clear();
    Staging.QueueRows().clear();
    finished_ = true;
}

} // namespace tarvik

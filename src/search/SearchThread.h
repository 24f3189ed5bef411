// The search worker: one search request to the index service on a thread of its own, the answer
// read into staging tables, and the rows handed to the window's result table (and, with
// auto-download, its queue table) in one step on the UI thread.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/threads/UiDispatcher.h"
#include "search/NewznabClient.h"
#include "search/NewznabGrab.h"
#include "search/SearchStaging.h"
#include "search/ServiceClient.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace tarvik {

class TSearchThread {
public:
    // Runs on the UI thread once the work is over, delivered rows included.
    using FinishedEvent = std::function<void(TSearchThread& sender)>;

    struct Arguments {
        std::string SearchText;                     // sent exactly as given
        tarvik::ResultTable* ResultTable = nullptr; // the window's result table, not owned
        tarvik::QueueTable* QueueTable = nullptr;   // the window's queue table, not owned
        bool AutoDownload = false;
        std::string CompletePicture;        // picture bytes of the complete mark
        std::string IncompletePicture;      // and of the incomplete mark
        std::filesystem::path SettingsFile; // read once, for the service address and account
        // The hand-over to the UI thread, shared: a window closed during a search leaves the worker
        // a closed hand-over (it then ends), never a freed one.
        std::shared_ptr<UiDispatcher> Ui;
        FinishedEvent OnFinished;
        ServiceClientOptions ClientOptions;
        // Auto-download of a newznab indexer's releases: each release's NZB is fetched and handed
        // to this on the UI thread, to import into QueueTable. Without it nothing is queued.
        ReleaseImporter ImportRelease;
    };

    // Called on the UI thread: reads the settings, then starts the worker at once. The worker
    // keeps itself alive until its completion has run on the UI thread; the returned reference
    // may be kept to request a stop or read the outcome.
    static std::shared_ptr<TSearchThread> Start(Arguments arguments);

    ~TSearchThread();
    TSearchThread(const TSearchThread&) = delete;
    TSearchThread& operator=(const TSearchThread&) = delete;

    // The stop request; any thread. The worker ends at its next check point.
    void Terminate() { stop_.request_stop(); }
    bool Terminated() const { return stop_.stop_requested(); }

    const std::string& SearchText() const { return arguments_.SearchText; }
    // True once the worker's own work is over (its completion may still be on its way).
    bool Finished() const { return finished_.load(); }
    // Why the search delivered nothing: the failed request's message; empty when it did not fail.
    // Valid once Finished() is true.
    std::string FailureText() const;
    // With newznab indexers: what they answered instead of releases ("wrong API key ...", "API
    // limit reached ..."), also when another indexer gave releases. Valid once Finished() is true.
    std::string IndexerFailureText() const;
    // Rows handed to the window's tables.
    std::size_t DeliveredResults() const { return deliveredResults_.load(); }
    std::size_t DeliveredQueueRows() const { return deliveredQueueRows_.load(); }
    // With auto-download: results left out because the queue held their identifier already.
    std::size_t AlreadyQueuedResults() const { return alreadyQueued_.load(); }

private:
    explicit TSearchThread(Arguments arguments);
    void Execute(std::stop_token stop);
    void SearchIndexers(std::stop_token stop);
    bool IsQueued(const std::string& subjectId);
    void Finish();

    Arguments arguments_;
    ServiceClient client_;
    // With a newznab service: the indexers searched side by side, in place of the own protocol.
    std::vector<NewznabIndexer> indexers_;
    SearchStaging Staging;
    std::stop_source stop_;
    std::atomic<bool> finished_{false};
    std::atomic<std::size_t> deliveredResults_{0};
    std::atomic<std::size_t> deliveredQueueRows_{0};
    std::atomic<std::size_t> alreadyQueued_{0};
    mutable std::mutex failureMutex_;
    std::string failure_;
    std::string indexerFailure_;
};

} // namespace tarvik

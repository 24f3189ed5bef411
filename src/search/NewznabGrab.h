// Fetching the NZB file of a newznab indexer's release, so that queueing a release queues its
// files: "t=get" at the indexer it came from, with that indexer's key from the settings.
#pragma once

#include "core/tables/RecordTable.h"
#include "core/tables/Records.h"
#include "core/threads/UiDispatcher.h"
#include "search/NewznabClient.h"
#include "search/ServiceClient.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvik {

// The status line while releases' NZB files are fetched, when they are queued, and when a second
// fetch is asked for while one runs.
std::string FetchingReleasesText(std::size_t releases);
std::string ReleasesQueuedText(std::size_t releases, std::size_t added, std::size_t skipped);
inline const std::string kReleaseGrabBusyText =
    "The NZB files of releases are being fetched: queue more when they are queued";

// "/api?t=get&id=GUID&apikey=KEY", both encoded as search words are.
std::string NewznabGetPath(std::string_view guid, std::string_view apiKey);

// Whether a result row is a newznab release (it knows where its NZB comes from).
bool IsNewznabRelease(const ResultRecord& result);

// The NZB text of a result row's release. With a guid, "t=get" at the row's indexer, which must
// still be one of `indexers` (its key is taken from there and never sent elsewhere); without
// one, the NZB link the indexer gave, fetched as it is, with no key added. Throws
// NewznabRequestError for the indexer's error element or a 429 status, ServiceRequestError when
// the indexer cannot be reached, and std::runtime_error when the indexer is gone from the
// settings or the answer is no NZB file.
std::string FetchReleaseNzb(const ResultRecord& release, const std::vector<NewznabIndexer>& indexers,
                            const ServiceClientOptions& options);

// A private folder for fetched NZB files, removed with everything in it when it goes. The files
// live only as long as their import: the queue keeps the files' message-ids, not the NZB.
class FetchedNzbFolder {
public:
    FetchedNzbFolder(); // throws std::runtime_error when no folder can be made
    ~FetchedNzbFolder();
    FetchedNzbFolder(const FetchedNzbFolder&) = delete;
    FetchedNzbFolder& operator=(const FetchedNzbFolder&) = delete;

    // Writes `nzb` as "<title>.nzb" (the title as one safe path component; a second release of the
    // same title gets " (2)"), so that the import names the release after its title.
    std::filesystem::path save(const std::string& title, std::string_view nzb);

private:
    std::filesystem::path folder_;
};

// What the import of one fetched NZB file did to the queue.
struct ReleaseImportCount {
    std::size_t added = 0;   // rows queued
    std::size_t skipped = 0; // files that were queued already
    std::string failure;     // why the file was not (wholly) imported; empty when it was
};

// Imports one fetched NZB file into the queue; runs on the UI thread.
using ReleaseImporter = std::function<ReleaseImportCount(const std::filesystem::path& nzb)>;

struct ReleaseGrabOutcome {
    std::size_t releases = 0; // releases whose NZB was fetched and imported
    std::size_t added = 0;
    std::size_t skipped = 0;
    std::string failures; // one "title: why" a release, "; " between them
};

// The file name that a release's fetched NZB gets, and so the ImportFile name of its rows.
std::string FetchedNzbName(const std::string& title);

// The file names of the NZB files that `queue`'s rows were imported from: a release whose fetched
// NZB name is among them is queued already and not fetched again, which would spend the account's
// daily grabs.
std::unordered_set<std::string> ImportedNzbNames(const QueueTable& queue);

// Fetches each release's NZB on the calling thread (a worker) and hands it to `import` on the UI
// thread, in the order given; a release that fails costs only itself. With `queue`, a release
// that it holds already (looked up on the UI thread) is counted as skipped and not fetched. Stops
// between releases when `stop` is requested or the UI hand-over is closed.
ReleaseGrabOutcome GrabReleases(const std::vector<ResultRecord>& releases,
                                const std::vector<NewznabIndexer>& indexers,
                                const ServiceClientOptions& options, UiDispatcher& ui,
                                const ReleaseImporter& import, std::stop_token stop,
                                const QueueTable* queue = nullptr);

} // namespace tarvik

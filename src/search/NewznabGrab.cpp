/*
 * Fetches the NZB files of chosen newznab results and hands each file to an importer on the UI
 * thread. FetchReleaseNzb picks the route: a t=get request by guid at the release's own indexer,
 * or else the release's NZB link. FetchedNzbFolder keeps the fetched files in a temporary folder
 * that is removed along with the object. GrabReleases runs the batch, skips releases whose file
 * name is already in the queue, and gathers counts and failure texts into one outcome.
 */
#include "search/NewznabGrab.h"

#include "core/util/FileIo.h"
#include "core/util/SafePath.h"
#include "search/SearchRequest.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace tarvik {
namespace fs = std::filesystem;

namespace {

// An NZB file opens with its root element after at most a declaration, a doctype and comments.
bool looksLikeNzb(std::string_view body) {
    // Only the first 64 KiB are searched, case-sensitively, for "<nzb".
    return body.substr(0, 64 * 1024).find("<nzb") != std::string_view::npos;
}

// Indexers are matched by the exact URL string stored with the result.
const NewznabIndexer& indexerOf(const ResultRecord& release, const std::vector<NewznabIndexer>& indexers) {
    for (const auto& indexer : indexers)
        if (indexer.Url == release.IndexerUrl)
            return indexer;
    throw std::runtime_error("The indexer at " + release.IndexerUrl +
                             " is no longer in the settings: search again to queue \"" + release.Subject +
                             "\"");
}

} // namespace

// For 3 releases this gives "Fetching the NZB files of 3 releases".
std::string FetchingReleasesText(std::size_t releases) {
    return releases == 1 ? std::string("Fetching the NZB file of 1 release")
                         : "Fetching the NZB files of " + std::to_string(releases) + " releases";
}

// (2, 5, 1) gives "2 releases queued: 5 files added, 1 already queued".
std::string ReleasesQueuedText(std::size_t releases, std::size_t added, std::size_t skipped) {
    return std::to_string(releases) + (releases == 1 ? " release" : " releases") +
           " queued: " + std::to_string(added) + (added == 1 ? " file" : " files") + " added, " +
           std::to_string(skipped) + " already queued";
}

std::string NewznabGetPath(std::string_view guid, std::string_view apiKey) {
    return "/api?t=get&id=" + EncodeSearchWords(guid) + "&apikey=" + EncodeSearchWords(apiKey);
}

// Either an indexer address or an NZB link marks a result as a newznab release.
bool IsNewznabRelease(const ResultRecord& result) {
    return !result.IndexerUrl.empty() || !result.NzbUrl.empty();
}

// The guid route is preferred over the link. The link is fetched with an empty path, so the GET
// goes to the link itself, and a 429 on either route comes out as NewznabRequestError.
std::string FetchReleaseNzb(const ResultRecord& release, const std::vector<NewznabIndexer>& indexers,
                            const ServiceClientOptions& options) {
    std::string body;
    std::string from;
    if (!release.ReleaseGuid.empty()) {
        const auto& indexer = indexerOf(release, indexers);
        from = indexer.Url;
        body = GetFromIndexer(indexer.Url, NewznabGetPath(release.ReleaseGuid, indexer.ApiKey), options);
    } else if (!release.NzbUrl.empty()) {
        // The indexer's own link carries whatever it needs; our key goes only to the indexer itself.
        from = release.NzbUrl;
        body = GetFromIndexer(release.NzbUrl, "", options);
    } else {
        throw std::runtime_error("The indexer gave no way to fetch \"" + release.Subject + "\"");
    }
    // A body that is no NZB becomes the indexer's typed error when it holds an error element, and
    // otherwise a runtime_error naming where it came from.
    if (looksLikeNzb(body))
        return body;
    auto answer = ReadNewznabAnswer(body);
    if (answer.Kind == NewznabAnswerKind::Error)
        throw NewznabRequestError(answer.Error);
    throw std::runtime_error("The indexer at " + from + " gave no NZB file for \"" + release.Subject + "\"");
}

// mkdtemp fills in the XXXXXX in place, which is why the pattern's own buffer is passed and then
// kept as the folder. POSIX creates that folder with mode 0700.
FetchedNzbFolder::FetchedNzbFolder() {
    std::error_code error;
    auto base = fs::temp_directory_path(error);
    if (error)
        base = "/tmp";
    std::string pattern = (base / "tarvik-nzb-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("Cannot make a folder for fetched NZB files in " + base.string() + ": " +
                                 std::generic_category().message(errno));
    folder_ = pattern;
}

// Errors are ignored so that the destructor never throws.
FetchedNzbFolder::~FetchedNzbFolder() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

namespace {

// An empty title becomes "release". Capping the stem at 240 bytes keeps "Title (n).nzb" within a
// 255-byte file name.
std::string fetchedNzbStem(const std::string& title) {
    // The suffix is counted in: a title of 255 bytes must still leave room for it.
    std::string stem = SafePathComponent(title.empty() ? std::string("release") : title);
    if (stem.size() > 240)
        stem.resize(240);
    return stem;
}

} // namespace

// Saving and the queue check use the same stem, so a file saved earlier matches its queue entry by
// name.
std::string FetchedNzbName(const std::string& title) {
    return fetchedNzbStem(title) + ".nzb";
}

// Only file names are compared, so a queued file from any folder with the same name counts as
// imported.
std::unordered_set<std::string> ImportedNzbNames(const QueueTable& queue) {
    std::unordered_set<std::string> names;
    for (const auto& row : queue.rows())
        if (!row.record.ImportFile.empty())
            names.insert(fs::path(row.record.ImportFile).filename().string());
    return names;
}

// Tries "Title.nzb", then "Title (2).nzb", "Title (3).nzb" and so on. symlink_status makes even a
// dangling link count as taken, and the file is written with mode 0600.
fs::path FetchedNzbFolder::save(const std::string& title, std::string_view nzb) {
    const auto stem = fetchedNzbStem(title);
    fs::path file = folder_ / (stem + ".nzb");
    std::error_code error;
    for (int n = 2; fs::exists(fs::symlink_status(file, error)); ++n)
        file = folder_ / (stem + " (" + std::to_string(n) + ").nzb");
    WriteFileAtomically(file, nzb, 0600);
    return file;
}

// The folder is made only once a fetch succeeds, and it is removed with its files when this
// function returns. An import must therefore read its file inside runAndWait, which finishes
// before the loop moves on.
ReleaseGrabOutcome GrabReleases(const std::vector<ResultRecord>& releases,
                                const std::vector<NewznabIndexer>& indexers,
                                const ServiceClientOptions& options, UiDispatcher& ui,
                                const ReleaseImporter& import, std::stop_token stop,
                                const QueueTable* queue) {
    ReleaseGrabOutcome outcome;
    // Failure texts are joined with "; ", each led by the release's subject.
    auto fail = [&outcome](const ResultRecord& release, const std::string& why) {
        outcome.failures += (outcome.failures.empty() ? "" : "; ") + release.Subject + ": " + why;
    };
    std::optional<FetchedNzbFolder> folder;
    // One look at the queue for the whole batch, not one walk through it per release; the batch's
    // own imports are added as they happen.
    std::unordered_set<std::string> imported;
    // If the UI dispatcher is already closed, an empty outcome is returned before any fetch.
    try {
        if (queue)
            ui.runAndWait([&] { imported = ImportedNzbNames(*queue); });
    } catch (const UiDispatcherClosed&) {
        return outcome;
    }
    for (const auto& release : releases) {
        // Stop is checked only between releases; a fetch already running is not interrupted here.
        if (stop.stop_requested())
            break;
        try {
            const auto name = FetchedNzbName(release.Subject);
            if (queue && imported.count(name) > 0) {
                ++outcome.skipped;
                continue;
            }
            auto nzb = FetchReleaseNzb(release, indexers, options);
            if (!folder)
                folder.emplace();
            auto file = folder->save(release.Subject, nzb);
            ReleaseImportCount count;
            ui.runAndWait([&] { count = import(file); });
            // The name is recorded even when the import reports a failure, so a later release of
            // this batch with the same subject is counted as skipped.
            imported.insert(name);
            outcome.added += count.added;
            outcome.skipped += count.skipped;
            // The added and skipped counts are kept either way; only a release without a failure
            // text counts as queued.
            if (count.failure.empty())
                ++outcome.releases;
            else
                fail(release, count.failure);
        } catch (const UiDispatcherClosed&) {
            break;
        } catch (const std::exception& error) {
            fail(release, error.what());
        }
    }
    return outcome;
}

} // namespace tarvik

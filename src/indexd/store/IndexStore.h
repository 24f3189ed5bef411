// Where the service keeps its index: accounts, the release number, the posted files with their
// segments and a full-text index over their subjects, and where the header scan of each server's
// group stands. Two stores sit behind this seam: SQLite, one file for one person's service, and
// PostgreSQL, one database for many serving and scanning processes. Full text, bulk writes and
// expiry differ so much between them that the seam is drawn at those operations, not at SQL.
// Every store is safe to use from several threads, and a slow search holds up no other request.
#pragma once

#include "indexd/PostedFile.h"
#include "indexd/ReleaseGrouping.h"
#include "indexd/SearchQuery.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::indexd {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws DatabaseError for a file that no store indexes: one without segments, or with more than a
// 32-bit count of them. Checked for the whole batch before any of it is stored.
inline void RequireIndexable(const std::vector<PostedFile>& files) {
    for (const auto& file : files) {
        if (file.segments.empty())
            throw DatabaseError("a posted file without segments cannot be indexed");
        if (file.segments.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw DatabaseError("too many segments in one file");
    }
}

// A search ran out of its time; the store is fine, the question was too broad.
class SearchTimedOut : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// One posted file of a search answer.
struct FoundFile {
    std::int32_t id = 0;
    std::int32_t segmentCount = 0;  // available segments
    std::int32_t totalSegments = 0; // segments the poster announced
    std::int64_t totalBytes = 0;
    std::string subject;
    std::string poster;
    std::int64_t posted = 0;
    std::string group; // the groups, comma-separated, the one it was found in first
};

// One part of a binary post, as the header scan found it.
struct ScannedPart {
    std::string fileKey; // names the posted file: group, poster, subject without counter, n
    std::string subject; // as the file shows it
    std::string poster;
    std::string groups; // comma-separated, the scanned group first
    std::int64_t posted = 0;
    std::int32_t part = 0;
    std::int32_t total = 0;
    std::int32_t bytes = 0;
    std::string messageId; // without angle brackets
    std::int64_t article = 0;
};

struct ScanSource {
    std::int64_t id = 0;
    std::int64_t lastArticle = 0; // the highest article number read so far, 0 before any
};

// An article of a scan source that holds a segment, with the message-id the segment names.
struct HeldArticle {
    std::int64_t article = 0;
    std::string messageId; // without angle brackets
};

struct ScanBatchOutcome {
    std::int64_t newSegments = 0;
    std::int64_t knownSegments = 0; // parts that were indexed already (a repeat, a resumed scan)
    std::int64_t newFiles = 0;
    std::int64_t grownFiles = 0; // files known before that got segments
};

// A release: the files of one post, or of one NZB.
struct FoundRelease {
    std::int64_t id = 0;
    std::string name;
    std::string poster;
    std::string group; // the groups of its first file, comma-separated
    std::int64_t posted = 0;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t segments = 0;          // seen
    std::int64_t announcedSegments = 0; // the posters' counters
};

struct ReleaseQuery {
    SearchQuery words;            // no phrases: every release
    std::string group;            // empty: any group
    std::int64_t postedSince = 0; // 0: any date
    std::int64_t offset = 0;
    std::int64_t limit = 100;
};

struct ReleasePage {
    std::int64_t total = 0; // releases that match, beyond this page too
    std::vector<FoundRelease> releases;
};

struct ReleaseFile {
    std::string subject;
    std::string poster;
    std::string groups; // comma-separated
    std::int64_t posted = 0;
    std::vector<IndexedSegment> segments;
};

struct ReleaseContent {
    std::string name;
    std::vector<ReleaseFile> files;
};

struct ExpiryOutcome {
    std::int64_t segments = 0;
    std::int64_t files = 0;
};

// Held while one scan reads a source; ends with the object, or with its process when that dies.
class ScanClaim {
public:
    virtual ~ScanClaim() = default;
};

class IndexStore {
public:
    virtual ~IndexStore() = default;

    // Creates the account or replaces its password digest; true when it was created.
    virtual bool PutAccount(const std::string& name, const std::string& passwordHash) = 0;
    // False when there was no such account.
    virtual bool RemoveAccount(const std::string& name) = 0;
    // Nothing for a suspended account: it logs in no more than an unknown one.
    virtual std::optional<std::string> PasswordHashOf(const std::string& name) = 0;
    virtual bool HasAccount(const std::string& name) = 0;
    // False when there is no such account.
    virtual bool SetSuspended(const std::string& name, bool suspended) = 0;

    virtual void SetVersion(const std::string& version) = 0;
    // The release number given by SetVersion, "1.0.0" before any.
    virtual std::string Version() = 0;

    struct AddOutcome {
        std::int32_t id;
        bool added; // false: the file was indexed before and keeps its identifier
    };
    // A file is known by the message-id of its first segment. It joins the release `release`
    // (the files of one NZB share theirs), made when missing.
    virtual AddOutcome AddFile(const PostedFile& file, const ReleaseTag& release) = 0;
    // Many files at once, all joining `release`, each as AddFile would store it, in one
    // transaction and in bulk (COPY, prepared statements used again): an NZB of many files, a
    // loader. The outcomes are in the files' order.
    virtual std::vector<AddOutcome> AddFiles(const std::vector<PostedFile>& files,
                                             const ReleaseTag& release) = 0;

    // Newest first. Throws SearchTimedOut when the words match too much to answer in time.
    virtual ReleasePage SearchReleases(const ReleaseQuery& query) = 0;
    // The files of a release, oldest first, each with its segments; nullopt for an unknown one.
    virtual std::optional<ReleaseContent> Release(std::int64_t id) = 0;

    // The account's API key digest is replaced; false when there is no such account.
    virtual bool SetApiKeyDigest(const std::string& account, const std::string& digest) = 0;
    virtual bool HasApiKey(const std::string& account) = 0;
    struct KeyHolder {
        std::string account;
        bool suspended = false;
    };
    // The account whose key has this digest.
    virtual std::optional<KeyHolder> AccountOfApiKey(const std::string& digest) = 0;
    // At most `limit` NZBs a day for the account; nullopt: no limit. False when there is no such
    // account.
    virtual bool SetDailyNzbLimit(const std::string& account, std::optional<std::int64_t> limit) = 0;
    // Counts one NZB for the account on `day` (days since 1970); false, counting nothing, when the
    // account's daily limit is used up.
    virtual bool TakeNzb(const std::string& account, std::int64_t day) = 0;

    // Files whose subjects hold every phrase of the query; newest first, at most `limit` files.
    // Throws SearchTimedOut when the words match too much to answer in time.
    virtual std::vector<FoundFile> Search(const SearchQuery& query, int limit) = 0;

    // The segments in fetch order; nullopt for an unknown identifier.
    virtual std::optional<std::vector<IndexedSegment>> Segments(std::int64_t id) = 0;

    // Where the scan of `group` on `server` ("host:port") stands; made on first use.
    virtual ScanSource OpenScanSource(const std::string& server, const std::string& group) = 0;
    // Two scans of one source side by side would read its articles twice and race for its mark:
    // nullptr when another scan, in this process or another, holds the source.
    virtual std::unique_ptr<ScanClaim> ClaimScanSource(std::int64_t sourceId) = 0;
    // Stores the parts of one batch and moves the source's mark to `lastArticle`, all or nothing:
    // a scan that is stopped between batches resumes after the last one stored. A part whose
    // number its file has already keeps the segment it had.
    virtual ScanBatchOutcome StoreScanBatch(std::int64_t sourceId, std::vector<ScannedPart>& parts,
                                            std::int64_t lastArticle) = 0;
    // The highest article of the source from `low` to `high` that holds a segment.
    virtual std::optional<HeldArticle> HighestHeldArticle(std::int64_t sourceId, std::int64_t low,
                                                          std::int64_t high) = 0;
    // The server renumbered the source's group: its articles are held under number 0 until a read
    // finds them again under their new numbers, and are let go by the next expiry otherwise.
    virtual void ForgetArticleNumbers(std::int64_t sourceId) = 0;
    // The source lets go of its articles below `lowWater`; segments that no source holds any more
    // go, and the files left without any.
    virtual ExpiryOutcome ExpireBelow(std::int64_t sourceId, std::int64_t lowWater) = 0;
};

// Per search, whatever the store.
inline constexpr std::chrono::milliseconds kSearchTimeLimit{2000};

// kSearchTimeLimit, unless TARVIK_INDEXD_SEARCH_MS names another: the tests of an answer out of time
// set 0, and every search runs out of it. Read once.
inline std::chrono::milliseconds SearchTimeLimit() {
    static const std::chrono::milliseconds limit = [] {
        const char* text = std::getenv("TARVIK_INDEXD_SEARCH_MS");
        long long milliseconds = 0;
        if (!text || std::from_chars(text, text + std::strlen(text), milliseconds).ec != std::errc{} ||
            milliseconds < 0)
            return kSearchTimeLimit;
        return std::chrono::milliseconds(milliseconds);
    }();
    return limit;
}

// The text of SearchTimedOut for a search that took longer than `limit`.
inline std::string SearchOutOfTime(std::chrono::milliseconds limit) {
    return "the search took longer than " + std::to_string(limit.count()) + " ms";
}

// True for a PostgreSQL address: a "postgresql://" or "postgres://" URL, or a libpq keyword list
// ("service=NAME", "host=... dbname=...").
bool IsPostgresLocation(const std::string& location);

// True for a PostgreSQL address that carries a password.
bool HoldsPassword(const std::string& location);

// Opens the index at `location`: a PostgreSQL address, or else the path of an SQLite file, which
// is made when missing. Either is brought up to this program's schema; an index that a newer
// program has upgraded is refused with a DatabaseError that says so.
std::unique_ptr<IndexStore> OpenIndexStore(const std::string& location);

} // namespace tarvik::indexd

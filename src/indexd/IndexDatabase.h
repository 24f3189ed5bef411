// The service's SQLite database: accounts, the release number, the posted files with their
// segments and a full-text index over their subjects, and where the header scan of each server's
// group stands. Safe to use from several threads; a scan writes through a database object of its
// own, so that searches are answered while it runs.
#pragma once

#include "indexd/PostedFile.h"
#include "indexd/ReleaseGrouping.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace tarvik::indexd {

class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    std::string match;            // an FTS5 query over the files' subjects; empty: every release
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

class IndexDatabase {
public:
    // Opens the database, creating the file (owner-only) and its tables when missing.
    explicit IndexDatabase(const std::filesystem::path& path);
    ~IndexDatabase();
    IndexDatabase(const IndexDatabase&) = delete;
    IndexDatabase& operator=(const IndexDatabase&) = delete;

    // Creates the account or replaces its password digest; true when it was created.
    bool PutAccount(const std::string& name, const std::string& passwordHash);
    // False when there was no such account.
    bool RemoveAccount(const std::string& name);
    // Nothing for a suspended account: it logs in no more than an unknown one.
    std::optional<std::string> PasswordHashOf(const std::string& name);
    bool HasAccount(const std::string& name);
    // False when there is no such account.
    bool SetSuspended(const std::string& name, bool suspended);

    void SetVersion(const std::string& version);
    // The release number given by SetVersion, "1.0.0" before any.
    std::string Version();

    struct AddOutcome {
        std::int32_t id;
        bool added; // false: the file was indexed before and keeps its identifier
    };
    // A file is known by the message-id of its first segment. It joins the release `release`
    // (the files of one NZB share theirs), made when missing.
    AddOutcome AddFile(const PostedFile& file, const ReleaseTag& release);

    // Newest first.
    ReleasePage SearchReleases(const ReleaseQuery& query);
    // The files of a release, oldest first, each with its segments; nullopt for an unknown one.
    std::optional<ReleaseContent> Release(std::int64_t id);

    // The account's API key digest is replaced; false when there is no such account.
    bool SetApiKeyDigest(const std::string& account, const std::string& digest);
    bool HasApiKey(const std::string& account);
    struct KeyHolder {
        std::string account;
        bool suspended = false;
    };
    // The account whose key has this digest.
    std::optional<KeyHolder> AccountOfApiKey(const std::string& digest);
    // At most `limit` NZBs a day for the account; nullopt: no limit. False when there is no such account.
    bool SetDailyNzbLimit(const std::string& account, std::optional<std::int64_t> limit);
    // Counts one NZB for the account on `day` (days since 1970); false, counting nothing, when the
    // account's daily limit is used up.
    bool TakeNzb(const std::string& account, std::int64_t day);

    // `match` is an FTS5 query over the subjects; newest first, at most `limit` files.
    std::vector<FoundFile> Search(const std::string& match, int limit);

    // The segments in fetch order; nullopt for an unknown identifier.
    std::optional<std::vector<IndexedSegment>> Segments(std::int64_t id);

    // Where the scan of `group` on `server` ("host:port") stands; made on first use.
    ScanSource OpenScanSource(const std::string& server, const std::string& group);
    // Stores the parts of one batch and moves the source's mark to `lastArticle`, all or nothing:
    // a scan that is stopped between batches resumes after the last one stored. A part whose
    // number its file has already keeps the segment it had.
    ScanBatchOutcome StoreScanBatch(std::int64_t sourceId, std::vector<ScannedPart>& parts,
                                    std::int64_t lastArticle);
    // The highest article of the source from `low` to `high` that holds a segment.
    std::optional<HeldArticle> HighestHeldArticle(std::int64_t sourceId, std::int64_t low, std::int64_t high);
    // The server renumbered the source's group: its articles are held under number 0 until a read
    // finds them again under their new numbers, and are let go by the next expiry otherwise.
    void ForgetArticleNumbers(std::int64_t sourceId);
    // The source lets go of its articles below `lowWater`; segments that no source holds any more
    // go, and the files left without any.
    ExpiryOutcome ExpireBelow(std::int64_t sourceId, std::int64_t lowWater);

private:
    void execute(const char* sql);
    // An identifier for a new file, inside a transaction.
    std::int64_t newFileId();
    bool hasTable(const char* table);
    bool hasColumn(const char* table, const char* column);
    // Puts the file into the release with the tag's key: the one posted closest in time within a
    // day when `nearInTime`, else the one with the key.
    void joinRelease(std::int64_t fileId, const ReleaseTag& tag, const std::string& poster,
                     const std::string& groups, std::int64_t posted, bool nearInTime);
    // Files of indexes made before releases existed get theirs.
    void groupUngroupedFiles();

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
};

} // namespace tarvik::indexd

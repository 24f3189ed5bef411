// The index in one SQLite file: the embedded store of a personal service. Each thread that asks
// takes a connection of its own from a small pool, and the file is in WAL mode, so that readers
// never wait for one another nor for a writer; a search stops at its time limit.
#pragma once

#include "indexd/store/IndexStore.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

namespace tarvik::indexd {

// The layout this program writes; an index at a higher version is refused.
inline constexpr int kSqliteSchemaVersion = 3;

class SqliteStore final : public IndexStore {
public:
    // Opens the file, creating it (owner-only) and its tables when missing, and upgrades it.
    explicit SqliteStore(const std::filesystem::path& path);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool PutAccount(const std::string& name, const std::string& passwordHash) override;
    bool RemoveAccount(const std::string& name) override;
    std::optional<std::string> PasswordHashOf(const std::string& name) override;
    bool HasAccount(const std::string& name) override;
    bool SetSuspended(const std::string& name, bool suspended) override;
    void SetVersion(const std::string& version) override;
    std::string Version() override;
    AddOutcome AddFile(const PostedFile& file, const ReleaseTag& release) override;
    std::vector<AddOutcome> AddFiles(const std::vector<PostedFile>& files,
                                     const ReleaseTag& release) override;
    ReleasePage SearchReleases(const ReleaseQuery& query) override;
    std::optional<ReleaseContent> Release(std::int64_t id) override;
    bool SetApiKeyDigest(const std::string& account, const std::string& digest) override;
    bool HasApiKey(const std::string& account) override;
    std::optional<KeyHolder> AccountOfApiKey(const std::string& digest) override;
    bool SetDailyNzbLimit(const std::string& account, std::optional<std::int64_t> limit) override;
    bool TakeNzb(const std::string& account, std::int64_t day) override;
    std::vector<FoundFile> Search(const SearchQuery& query, int limit) override;
    std::optional<std::vector<IndexedSegment>> Segments(std::int64_t id) override;
    ScanSource OpenScanSource(const std::string& server, const std::string& group) override;
    std::unique_ptr<ScanClaim> ClaimScanSource(std::int64_t sourceId) override;
    ScanBatchOutcome StoreScanBatch(std::int64_t sourceId, std::vector<ScannedPart>& parts,
                                    std::int64_t lastArticle) override;
    std::optional<HeldArticle> HighestHeldArticle(std::int64_t sourceId, std::int64_t low,
                                                  std::int64_t high) override;
    void ForgetArticleNumbers(std::int64_t sourceId) override;
    ExpiryOutcome ExpireBelow(std::int64_t sourceId, std::int64_t lowWater) override;

    struct Connection;
    // A connection taken from the pool for one call, given back at its end.
    class Lease {
    public:
        Lease(SqliteStore& store, std::unique_ptr<Connection> connection);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        sqlite3* db() const;
        Connection& connection() const { return *connection_; }

    private:
        SqliteStore& store_;
        std::unique_ptr<Connection> connection_;
    };

private:
    Lease take();
    std::unique_ptr<Connection> open();
    void upgrade(sqlite3* db);

    std::filesystem::path path_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

} // namespace tarvik::indexd
